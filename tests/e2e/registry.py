"""The table of end-to-end cases: name -> (function, session options)."""
CASES = {}


def case(name, display=True, window_manager=True):
    def register(fn):
        if name in CASES:
            raise ValueError(f"two cases named {name}")
        CASES[name] = (fn, {"display": display, "window_manager": window_manager})
        return fn

    return register
