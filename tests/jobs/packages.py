"""User model packages of the SHAP job mode, written the way a user would write them."""

import pickle
import textwrap

MODULE = textwrap.dedent(
    '''
    import pickle


    class Model:
        """Loads the pickled model; offers the kernel method's scoring function and the tree."""

        def __init__(self, path):
            with open(path, "rb") as file:
                self.model = pickle.load(file)

        def scoring_fn(self, frame):
            probabilities = self.model.predict_proba(frame[FEATURES])
            return probabilities.argmax(axis=1), probabilities


    FEATURES = {features!r}
    '''
)

FAILING_MODULE = textwrap.dedent(
    """
    class Model:
        def __init__(self, path):
            self.model = None

        def scoring_fn(self, frame):
            raise ValueError("the model cannot score " + str(len(frame)) + " rows")
    """
)


def write_package(folder, model, background, features, module="model.py", source=None):
    """The three files of a package in `folder`; answers the SHAP parameter entries naming them."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / module).write_text(source or MODULE.format(features=list(features)))
    with open(folder / "model.pkl", "wb") as file:
        pickle.dump(model, file)
    background.to_csv(folder / "background.csv", index=False)
    return {
        "model_class": module,
        "model_file": "model.pkl",
        "background_samples": "background.csv",
    }
