// The image of a row: decoded from an HDF5 payload or read as array data, checked, given three
// channels; and the segmentation by which LIME explains it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/metrics/explainability/explainers/lime/pexora/pexora.hpp"
#include "kernels/image/contrast.hpp"
#include "kernels/image/outcome.hpp"
#include "support/numeric/counts.hpp"
#include "support/numeric/exact.hpp"

namespace corvane::pexora {
namespace {

nb::object numpy(const char* name) { return imported("numpy", name); }

[[noreturn]] void refuse_payload(const char* reason) {
  raise(PyExc_ValueError, "The HDF5 image payload is refused: {}", reason);
}

/// Only the payload's own data is read: a link to another file, data stored in other files and a
/// virtual dataset would each make the reader open files of this machine.
nb::object read_dataset(Any file) {
  const nb::object external = imported("h5py", "ExternalLink");
  bool links_out = false;
  const nb::object visit =
      callback("visit",
               [&](Any /*name*/, Any link) -> nb::object {
                 if (is_instance(link, external)) links_out = true;
                 return links_out ? nb::object(nb::bool_(true)) : nb::object(nb::none());
               },
               {"name", "link"});
  file.attr("visititems_links")(visit);
  const nb::object data_link = file.attr("get")("data", "getlink"_a = true);
  if (links_out || is_instance(data_link, external)) {
    refuse_payload("it links to another file");
  }
  if (!contains(file, "data"))
    raise(PyExc_KeyError, "The HDF5 image payload has no dataset \"data\"");
  const nb::object dataset = file["data"];
  if (!is_instance(dataset, imported("h5py", "Dataset")))
    refuse_payload("\"data\" is not a dataset");
  if (truthy(dataset.attr("is_virtual"))) refuse_payload("\"data\" is a virtual dataset");
  if (!dataset.attr("external").is_none()) refuse_payload("\"data\" is stored in other files");
  if (!contains(nb::str("biuf"), dataset.attr("dtype").attr("kind"))) {
    refuse_payload("\"data\" does not hold numbers");
  }
  return dataset[nb::make_tuple()];
}

nb::object decode_image_array(Any encoded_image) {
  const nb::object file = imported("h5py", "File")(imported("io", "BytesIO")(encoded_image), "r");
  return try_finally([&] { return read_dataset(file); }, [&] { file.attr("close")(); });
}

/// How many numbers of an image the contrast test converts at a time.
constexpr std::int64_t kContrastBlock = 65536;

/// Whether the numbers show any contrast; an image of nothing but NaN shows none. The image is
/// read in blocks of doubles: a payload of a few bytes can declare a dataset of hundreds of
/// megabytes, and a whole copy in doubles would take eight times as much again.
bool has_contrast(Any image) {
  const nb::object flat = image.attr("reshape")(-1);
  const auto size = static_cast<std::int64_t>(nb::len(flat));
  kernels::ContrastTest test;
  for (std::int64_t begin = 0; begin < size && !test.found(); begin += kContrastBlock) {
    const nb::object block =
        flat[nb::slice(nb::int_(begin), nb::int_(begin + kContrastBlock), nb::none())];
    test.add(ArrayView<double>(block).values());
  }
  return test.found();
}

/// What the segmentation looks at: an image that scikit-image reads by itself stays as it is;
/// other pixels (whole numbers beyond 8 bits, floats beyond [0, 1]) become fractions of their
/// brightness scale, since scikit-image would read them as nearly black.
nb::object segmentation_input(Any image) {
  // Bytes are settled before any copy in doubles is made.
  if (equals(image.attr("dtype").attr("name"), nb::str("uint8"))) return nb::borrow(image);
  const nb::object kind = image.attr("dtype").attr("kind");
  const ArrayView<double> values(image);
  const auto [low, high] = std::ranges::minmax(values.values());
  if (equals(kind, nb::str("f")) && low >= 0.0 && high <= 1.0) return nb::borrow(image);
  const NewArray<double> fractions(values.shape());
  kernels::to_fractions(values.values(), kernels::brightness_scale(values.values()),
                        fractions.values());
  return fractions.object();
}

nb::object segmentation(const char* algorithm, nb::kwargs parameters) {
  return imported("lime.wrappers.scikit_image", "SegmentationAlgorithm")(algorithm, **parameters);
}

std::size_t segment_count(Any segments) { return nb::len(numpy("unique")(segments)); }

/// The function that LIME applies to the image: the segmentation, on the pixels it can read.
nb::object applied_to_pixels(const nb::object& algorithm) {
  return callback("segmentation_fn",
                  [algorithm](Any image) { return algorithm(segmentation_input(image)); },
                  {"image"});
}

}  // namespace

bool is_valid_scoring_input(Self self, Any test_data_point) {
  // An object's own `shape` is answered as it stands, so it need not be a tuple.
  const nb::object shape = numpy("shape")(test_data_point);
  if (nb::len(shape) != 3) return false;
  const std::int64_t channels = to_integer(item(shape, 2));
  self.attr("is3d") = channels == 3;
  return channels == 1 || channels == 3;
}

/// `float(value)`, or nothing where the value is beyond every double.
nb::object float_or_nothing(Any value) {
  PyObject* const result = PyNumber_Float(value.ptr());
  if (result != nullptr) return nb::steal(result);
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
  PyErr_Clear();
  return {};
}

/// A cell of an object image as a double. Its cells are read as arrays of numbers are: truth
/// values, whole numbers and floats of Python and NumPy, decimals and fractions are numbers, a
/// NaN of any kind or none a missing one; NumPy would cast complex numbers, texts, dates and
/// durations to doubles too (the real part, the text read as a number, a count of time units),
/// and every such value is refused as an array of its kind is. A number beyond every double is
/// refused by its kind: NumPy would fail on it, or read a decimal as an infinity.
double cell_double(Any cell) {
  if (cell.is_none()) return std::numeric_limits<double>::quiet_NaN();
  if (PyFloat_Check(cell.ptr())) return PyFloat_AS_DOUBLE(cell.ptr());
  const ExactNumber number = exact_number(cell);
  if (number.held == Held::nothing) {
    raise(PyExc_ValueError, "The input image does not hold numbers: one of its values is {} {!r}",
          kind_name(cell), cell);
  }
  if (number.held == Held::missing) return std::numeric_limits<double>::quiet_NaN();
  const nb::object value = float_or_nothing(number.value);
  const double result = value.is_valid() ? PyFloat_AS_DOUBLE(value.ptr()) : 0.0;
  if (!value.is_valid() || (std::isinf(result) && is_finite_exact(number))) {
    raise(PyExc_ValueError,
          "The input image holds a number beyond the range of a double, which no pixel can hold: "
          "a {}",
          kind_name(cell));
  }
  return result;
}

/// Array data as an image of numbers; an object array becomes doubles, cell by cell.
nb::object array_image(Any test_instance) {
  nb::object image = numpy("array")(test_instance);
  const nb::object kind = image.attr("dtype").attr("kind");
  if (!contains(nb::str("biufO"), kind)) {
    raise(PyExc_ValueError, "The input image does not hold numbers: its values are {}",
          image.attr("dtype"));
  }
  if (!equals(kind, nb::str("O"))) return image;
  const ArrayView<PyObject*> cells(image);
  const NewArray<double> doubles(cells.shape());
  std::ranges::transform(cells.values(), doubles.values().begin(),
                         [](PyObject* cell) { return cell_double(nb::handle(cell)); });
  return doubles.object();
}

nb::object get_input_image(Self self, Any test_instance) {
  nb::object image = nb::isinstance<nb::bytes>(test_instance) ? decode_image_array(test_instance)
                                                              : array_image(test_instance);
  if (!has_contrast(image)) {
    raise(PyExc_Exception, "The input image is not valid. Please enter a valid input image");
  }
  if (!is_valid_scoring_input(self, image)) {
    raise(PyExc_Exception,
          "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a "
          "valid input");
  }
  // Only the channel axis goes: an image one pixel high or wide keeps its shape.
  if (to_integer(image.attr("shape")[2]) == 3) return image;
  return imported("skimage.color", "gray2rgb")(image[nb::make_tuple(nb::ellipsis(), 0)]);
}

nb::object get_segmentation_fn(Self self, Any image) {
  const nb::object features_count = self.attr("features_count");
  // The target is capped before it is read as a machine word, so that any count is one.
  const auto wanted =
      static_cast<std::int64_t>(clamped_count(features_count, "features_count", 200));
  const nb::object algorithm = self.attr("image_segment_algo");
  const bool quickshift = algorithm.is_none() || equals(algorithm, nb::str("quickshift"));
  const bool slic = algorithm.is_none() || equals(algorithm, nb::str("slic"));
  if (!quickshift && !slic) {
    raise(PyExc_ValueError,
          "The image segmentation algorithm {!r} is not supported: use \"quickshift\" or \"slic\"",
          algorithm);
  }
  nb::object chosen;
  std::int64_t segments = -1;
  if (quickshift) {
    const nb::object pixels = segmentation_input(image);
    for (const std::int64_t kernel_size : {4, 3, 2, 1}) {
      nb::kwargs parameters;
      parameters["kernel_size"] = kernel_size;
      parameters["max_dist"] = 200;
      parameters["ratio"] = 0.2;
      parameters["rng"] = 7;  // scikit-image's name for the seed; LIME drops unknown names
      chosen = segmentation("quickshift", parameters);
      segments = static_cast<std::int64_t>(segment_count(chosen(pixels)));
      if (segments > wanted) return applied_to_pixels(chosen);
    }
  }
  if (slic && (segments < 0 || segments < wanted)) {
    const nb::object shape = image.attr("shape");
    std::int64_t extent = 0;
    for (const nb::handle axis : shape) extent = std::max(extent, to_integer(axis));
    const bool derived =
        equals(features_count,
               imported("corvane.metrics.explainability.entity.constants", "FEATURES_COUNT"));
    nb::kwargs parameters;
    parameters["n_segments"] =
        derived ? static_cast<std::int64_t>(
                      0.7 * static_cast<double>(std::min<std::int64_t>(100, extent)))
                : wanted;
    parameters["start_label"] = 0;  // LIME numbers the segments from zero
    chosen = segmentation("slic", parameters);
  }
  return applied_to_pixels(chosen);
}

}  // namespace corvane::pexora
