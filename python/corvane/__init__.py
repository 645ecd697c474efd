"""Corvane: real-time speech enhancement.

    import numpy as np
    import corvane

    enhancer = corvane.Enhancer(48000, 1, 480, corvane.EnhancerModel.WrenL)
    frame = np.zeros(480, dtype=np.float32)   # one 10 ms frame, interleaved
    enhancer.process(frame)                   # enhanced in place

Everything here comes from the generated module `corvane._bindings`.
"""
from ._bindings import *  # noqa: F401,F403
from ._bindings import __all__  # noqa: F401
