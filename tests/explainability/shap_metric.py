"""The shap metric as the metric manager runs it on structured data: its configuration and the
part of the result that it answers."""

from corvane.core.stavrock import MetricManager

FEATURES = ["a", "b", "c"]


def configuration(block, problem="binary", features=FEATURES, **entries):
    """The configuration of the shap metric under the settings `block`, for a model whose
    prediction column is "predicted"; `entries` adds to it or replaces its own."""
    configuration_ = {
        "input_data_type": "structured",
        "problem_type": problem,
        "feature_columns": list(features),
        "prediction": "predicted",
        "explainability": {"metrics_configuration": {"shap": block}},
    }
    configuration_.update(entries)
    return {"configuration": configuration_}


def evaluate(configuration_, data, **kwargs):
    result = MetricManager().evaluate(None, configuration_, data, **kwargs)
    return result["metrics_result"]["explainability"]["shap"]
