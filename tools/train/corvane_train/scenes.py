"""Scene classes of the noise, and the weights with which the mixer draws them.

Drawing noise by file let whatever source had the most files decide what a
model hears behind speech (game effects, music, spoken letters). Each noise
file gets one class instead, the classes are drawn by the weights below, and
files within a class by the square root of their duration.
"""
import re
from typing import Dict, Optional

# class: what it holds
SCENE_CLASSES = {
    "crowd": "crowds and babble: restaurants, cafes, markets, stadiums, chatter",
    "vehicle": "vehicle cabins and engines: cars, trains, planes, boats, machines that move",
    "street": "street and traffic: roads, city ambiences, construction",
    "hvac": "HVAC, fans and appliances: air conditioning, fans, vacuum cleaners, pumps, hum",
    "household": "kitchen and household: dishes, taps, doors, footsteps, pets, a fireplace",
    "nature": "rain, wind and water, and the outdoors: storms, sea, rivers, birds, insects",
    "office": "office and keyboard: typing, keys, an office's or a library's room tone",
    "music": "music and instruments",
    "tonal": "tonal sounds and alarms: sirens, bells, beeps, horns, phones",
    "generated": "generated sounds and effects: synthesisers, game and cartoon effects, animal calls",
}

# The one table of how often each class backs a mixture that reads corpus
# noise (the generated backgrounds of noisegen come on top, --synthetic-noise).
# Everyday diffuse and stationary scenes come first: they are what real input
# holds and what the models handled worst; music stays a small share.
NOISE_CLASS_WEIGHTS = {
    "crowd": 0.14, "vehicle": 0.14, "street": 0.13, "hvac": 0.13, "household": 0.10,
    "nature": 0.10, "office": 0.08, "music": 0.06, "tonal": 0.04, "generated": 0.08,
}
# Whatever classes a corpus lacks, music never exceeds this share of draws.
NOISE_CLASS_CAPS = {"music": 0.10}

# Ordered (pattern, class) rules over a file's name and description, both
# lower-cased with "_", "-", "." and digits read as spaces; the first that
# matches decides, else the source's own class. Crowds and traffic come
# before vehicles and nature, so that a coffee shop in the rain is a crowd,
# and the kitchen before machines, so that a dishwasher is household.
_RULES = [
    (r"crowd|croud|babble|\bchat|conversation|restaurant|caf[eé]|coffee|food ?court|market|stadium|football"
     r"|party|playground|school|applause|audience|\binn\b|\bpub\b|tavern|bazaar", "crowd"),
    (r"keyboard|typing|typewriter|\bkeys?\b|office|library|printer", "office"),
    (r"street|traffic|trafic|\bcity|\broad|highway|urban|level ?crossing|construction|jackhammer|residential"
     r"|firework", "street"),
    (r"music|\bsong|piano|guitar|drum|\bbass\b|\bbd\b|\bsn\b|\bloop\b|tabla|violin|cello|flute|clarinet|sax"
     r"|accordion|bagpipe|ukulele|harmonica|kazoo|trumpet|zurna|yueqin|dulzaina|changu|rozhok|squeezebox"
     r"|cuica|cymbal|xylophone|choir", "music"),
    (r"siren|alarm|\bbells?\b|beep|blip|chime|\bhorns?\b|whistle|\bphone|\bring(ing)?\b|\btones?\b|buzzer"
     r"|\bclock|radio|static", "tonal"),
    (r"\bcars?\b|carpassing|cabin|engine|airplane|aircraft|plane\b|\btrain|\brail|locomotive|\bboat|\bship"
     r"|\bbus(es)?\b|\bjet|turbine|turbo|\bprop\b|helicopter|rotor|tractor|motorcycle|excavator|exhaust"
     r"|\btyres?\b|\btires?\b|skid|rocket|\bbikes?\b|bicycle|vehicle|\btram|harbou?r|\bport\b|glider"
     r"|truck|\belectric\b", "vehicle"),
    (r"\bdish|kitchen|\btap\b|cook|frying|\bdoors?\b|footstep|household|\bhome\b|\bcat\b|purr|miaow"
     r"|\bdogs?\b|zipper|fireplace|scissors|cupboard", "household"),
    (r"aircon|air ?condition|\bfans?\b|vacuum|hoover|\bpumps?\b|\bhum\b|drone|machine|substation|generator"
     r"|compressor|fridge|refrigerator|washing|dryer|sewing|whine|\bsaw\b|\bmill\b|industry|weav|hvac", "hvac"),
    (r"rain|wind|storm|thunder|water|\bwaves?\b|\bsea\b|seaside|ocean|beach|river|stream|waterfall|fountain"
     r"|\bdrops?\b|forest|\bbirds?\b|cricket|\bnight|\bowl\b|leaves|\bsnow|\bfire\b|bonfire|campfire|\blake"
     r"|jungle|nature|insect|\bfrog\b|\bday\b|morning", "nature"),
]
_COMPILED = [(re.compile(p), c) for p, c in _RULES]


def classify(text: str, default: str) -> str:
    """The scene class of a noise file from its name and description."""
    words = re.sub(r"[_\-.0-9/]+", " ", text.lower())
    for pattern, cls in _COMPILED:
        if pattern.search(words):
            return cls
    return default


def capped_shares(weights: Dict[str, float], caps: Optional[Dict[str, float]] = None,
                  default_cap: float = 1.0) -> Dict[str, float]:
    """Weights normalised to shares, none above its cap (caps[key], else
    default_cap): what a capped key loses goes to the others in proportion
    to their weights. When the caps cannot all hold (too few keys), they
    are raised in proportion until they sum to one, so a key with a lower
    cap still gets less."""
    caps = caps or {}
    keys = [k for k, w in weights.items() if w > 0]
    if not keys:
        return {}
    cap = {k: caps.get(k, default_cap) for k in keys}
    total_cap = sum(cap.values())
    if total_cap < 1.0:
        cap = {k: c / total_cap for k, c in cap.items()}
    fixed: Dict[str, float] = {}
    while True:
        free = [k for k in keys if k not in fixed]
        if not free:
            total = sum(fixed.values())
            return {k: v / total for k, v in fixed.items()}
        left = 1.0 - sum(fixed.values())
        total = sum(weights[k] for k in free)
        shares = {k: left * weights[k] / total for k in free}
        over = [k for k in free if shares[k] > cap[k] + 1e-12]
        if not over:
            return {**fixed, **shares}
        for k in over:
            fixed[k] = cap[k]
