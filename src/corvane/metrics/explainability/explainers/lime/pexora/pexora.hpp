// The operations of the image explainer, by the file that defines them.
#pragma once

#include "bind/bind.hpp"

namespace corvane::pexora {

// image.cpp: the image of a row, and the segmentation to explain it by.
nb::object get_input_image(Self self, Any test_instance);
bool is_valid_scoring_input(Self self, Any test_data_point);
nb::object get_segmentation_fn(Self self, Any image);

// scoring.cpp: the caller's model behind LIME, and the classes of a row, which holds `classes`.
nb::object scoring_fn(Self self, Any data, std::size_t classes);
nb::list get_labels(Self self, Any data_row);
nb::object get_label(Self self, Any data_row, Any explanation);
nb::object get_others_label(Self self, Any data_row);

// response.cpp: the row's answer with its outcome pictures.
nb::tuple convert_from_db_format(Self self, Any data_row, Any explanation);
nb::tuple split_features(Self self, Any heuristic, double min_weight);
nb::str get_outcome_image(Self self, Any features);
nb::str convert_to_base64(Self self, Any image_array);

}  // namespace corvane::pexora
