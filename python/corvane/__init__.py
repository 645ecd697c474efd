"""Corvane: real-time speech enhancement.

    import numpy as np
    import corvane

    enhancer = corvane.Enhancer(48000, 1, 480, corvane.EnhancerModel.WrenL)
    frame = np.zeros(480, dtype=np.float32)   # one 10 ms frame, interleaved
    enhancer.process(frame)                   # enhanced in place

The library's interface comes from the generated module `corvane._bindings`;
`Enhancer` is its hand-written refinement (`corvane.enhancer`), which refuses
the settings and frames the library would refuse with a message that names
them, before the call reaches the library.
"""
from ._bindings import *  # noqa: F401,F403
from ._bindings import __all__ as _generated
from .enhancer import (MAX_SAMPLE_RATE, MIN_SAMPLE_RATE, Enhancer, EnhancerArgumentError,  # noqa: F401
                       library_hop)

__all__ = sorted(set(_generated) | {"Enhancer", "EnhancerArgumentError", "MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE",
                                    "library_hop"})
