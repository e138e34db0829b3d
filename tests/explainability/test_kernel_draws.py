"""Kernel SHAP draws every number of an explanation from a generator of its own, the library's
model fits included, and refuses a library that draws where it does not redirect."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import shap
from explainability.kernel_draws import TRAIN, explained, predict


@pytest.mark.parametrize("l1_reg", [0.01, np.float64(0.05), "bic", "num_features(3)"], ids=repr)
def test_every_draw_of_an_explanation_comes_from_its_own_generator(l1_reg):
    """A numeric "l1_reg" fits a Lasso at every row, which draws as it fits."""
    np.random.seed(5)
    values = explained(l1_reg)
    assert np.random.rand() == np.random.RandomState(5).rand()
    # The bare library after seeding the global generator as the explainer seeds its own.
    np.random.seed(13)
    bare = shap.KernelExplainer(predict, TRAIN).shap_values(
        TRAIN.iloc[:4], nsamples=10, l1_reg=l1_reg, silent=True
    )
    np.testing.assert_array_equal(values, bare)


# Changes to the library, each made before its first explanation in a fresh process, that would
# let an explanation draw from the caller's generator.
CHANGES = {
    "another function draws": (
        "exec('def jitter(rows):\\n    return rows + np.random.normal(size=rows.shape)',\n"
        "     kernel.__dict__)",
        "jitter names NumPy's random numbers",
    ),
    "a method draws": (
        "kernel.KernelExplainer.run = lambda self: np.random.rand()",
        "KernelExplainer.run names NumPy's random numbers",
    ),
    "explain wrapped": (
        "original = kernel.KernelExplainer.explain\n"
        "kernel.KernelExplainer.explain = lambda self, x, **k: original(self, x, **k)",
        "KernelExplainer.explain is no plain function of its module",
    ),
    "another model fit": (
        "from sklearn.linear_model import ElasticNet\nkernel.Lasso = ElasticNet",
        "KernelExplainer.solve fits no scikit-learn Lasso of its module",
    ),
}


@pytest.mark.parametrize("change, reason", CHANGES.values(), ids=CHANGES.keys())
def test_a_library_that_draws_elsewhere_is_refused_by_its_version(change, reason):
    script = textwrap.dedent(
        """
        import numpy as np
        import shap.explainers._kernel as kernel
        from explainability.kernel_draws import explained
        {change}
        try:
            explained(0.01)
        except RuntimeError as error:
            print(error)
        """
    ).format(change=change)
    tests = str(__import__("pathlib").Path(__file__).parents[1])
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300, cwd=tests
    )
    assert done.returncode == 0, done.stderr
    message = done.stdout.strip().splitlines()[-1]
    assert message.startswith(
        f"Kernel SHAP cannot draw its samples from a generator of its own with shap "
        f"{shap.__version__}: {reason}."
    )
