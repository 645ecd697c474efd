"""The catalogue of data sources: one declarative entry per source.

An entry says where a source comes from (a folder of the shared data, listed
in its train/manifest.csv, or a Debian package that prepare downloads),
which files to take and which to leave out, how to decode them, their
licence, how speech is grouped by speaker (noise is grouped by file), the
scene class of noise (scenes.py; a file's own name can override it), and for
speech the corpus its speakers are balanced within. Adding a source is one
entry here; `prepare` reads the catalogue.

Shared-data sources that have no entry are still taken, as the data
folder's manifest describes them (speech by speaker, noise as "generated"),
so a data folder with more sources than this catalogue loses nothing.
"""
import os
import re
from dataclasses import dataclass
from typing import Optional, Tuple

from . import scenes

# The spoken letters and digits among Tux Paint's sound effects
# (b_filled_en_GB, 5_nl, 0, A_with_umlaut_outline, ss_eszett_filled).
TUXPAINT_LETTERS = r"(^|/)([0-9]|[A-Za-z]|ss_eszett)(_[^/]*)?\.[a-z0-9]+$"


@dataclass(frozen=True)
class Recipe:
    name: str                     # the source's name in the corpus manifest
    kind: str                     # "speech" or "noise"
    package: Optional[str] = None  # Debian package; None: the shared data folder's source `name`
    files: Tuple[str, ...] = ()   # globs inside the package (or inside its archive, see decode)
    exclude: str = ""             # regular expression over a file's path: matching files are left out
    decode: str = "audio"         # "audio" (libsndfile, else ffmpeg), "g722" (raw G.722),
                                  # "zip:PATH" (members of the zip archive PATH in the package),
                                  # "riff:PATH" (the RIFF/WAVE chunks of the container PATH)
    licence: str = ""             # "": the shared manifest's per-file licence
    group: str = "speaker"        # speech: "speaker" (the shared manifest's column), "voice:NAME" (one
                                  # voice: the whole source), "folder" (the file's folder), "character"
                                  # (<scene>-<character>-<line> file names)
    scene: str = "generated"      # noise: class of files whose names say nothing (scenes.classify)
    corpus: str = ""              # speech: the family balanced as one (default: the name)
    corpus_cap: Optional[float] = None  # speech: at most this share of speech draws for the family
    orig_sr: Optional[int] = None  # rate of the original recordings when the files' rate is higher
    limit_s: Optional[float] = None  # take at most this many seconds (a fixed pseudo-random pick)
    option: str = ""              # "": always; else the switch that decides (OPTIONS)
    named_scenes: bool = True     # noise: file names describe the sound (not so for song titles)
    shared_first: bool = False    # a package recipe whose source the shared data folder may hold (chosen
                                  # and re-encoded there): taken from the folder when it does, else fetched

    @property
    def family(self) -> str:
        return self.corpus or self.name

    def scene_of(self, path: str, description: str = "") -> str:
        """The scene class of one of this source's noise files."""
        if not self.named_scenes:
            return self.scene
        return scenes.classify(f"{os.path.basename(path)} {description}", self.scene)

    def excludes(self, path: str) -> bool:
        return bool(self.exclude) and re.search(self.exclude, path) is not None


# Switches of optional sources: default state and what they cost.
OPTIONS = {
    "music": (True, "music used as noise (--no-music leaves it out)"),
    "debian_noise": (True, "recorded ambiences and machines from game and simulator packages: 4.1 GB of "
                           "downloads for 0.9 h of noise, 0.3 GB more for the ones a data folder may hold "
                           "(--no-debian-noise leaves them out)"),
    "debian_voices": (False, "acted exclamations and an 8 kHz prompt voice (--debian-voices)"),
    "voice_acting": (False, "Czech and Dutch game dialogue, 3.2 h (--voice-acting)"),
}

# Default share of speech draws one corpus may take, and one speaker group
# (speech balance; caps that a split's few groups cannot meet are raised alike).
SPEECH_CORPUS_CAP = 0.15
SPEECH_GROUP_CAP = 0.05


def shared(name, kind, **kw) -> Recipe:
    return Recipe(name=name, kind=kind, **kw)


def debian(package, name, kind, files, **kw) -> Recipe:
    return Recipe(name=name, kind=kind, package=package, files=tuple(files), **kw)


_STK = "usr/share/games/supertuxkart/data/"
_FG = "usr/share/games/flightgear/"
_FG_SOUNDS = ("prop engine-prop exhaust_loop jet turboprop1 turbojet_fan turbine_loop R-1535Slow p51d_rpm1 rotor "
              "rotor-2blade helicopter blade_vortex rain rain-windshield thunder1 thunder2 thunder3 wind wind1 wave "
              "rumble rumble-rough rattleroll fan whine radionoise").split()
_C172_SOUNDS = ("engine engine-idle tires-rolling-asphalt tires-rolling-gravel water-fast water-still flaps-motor "
                "gyro scratch").split()
_STK_SFX = ("lenautile_restaurant airplane_jetEngine rain river_loop waterfall_loop_2 exotic-birds exotic-birds_2 "
            "car_accel car_revup engine_large engine_small clock thunder fireworks_show machine_sound "
            "static-radio").split()

CATALOGUE = (
    # ---- speech: the shared data folder
    shared("librispeech_tc100", "speech"),
    shared("ravdess", "speech", corpus_cap=0.08),   # 24 actors, but two sentences only
    shared("msc_malayalam", "speech"),
    shared("emodb", "speech"),                      # research-only: the licence filter can drop it
    *(shared(n, "speech", corpus="vctk") for n in (
        "vctk_hw_p239", "vctk_msc_project_docs", "vctk_starganv2vc_demo", "vctk_voicefixer_demo",
        "vctk_apbwe_demo", "nuwave_demo_vctk", "nuwave2_demo_vctk", "hifitts_apbwe_demo", "libritts_apbwe_demo")),
    *(shared(n, "speech", corpus="learning_words") for n in (
        "klettres", "ktuberling", "qabcs", "tuxpaint_be", "tuxpaint_bg", "tuxpaint_ca", "tuxpaint_da",
        "tuxpaint_el", "tuxpaint_ro")),
    # ---- speech: Debian packages (16 kHz read prompts, one voice each)
    debian("asterisk-core-sounds-en-g722", "asterisk_en", "speech",
           ["usr/share/asterisk/sounds/en_US_f_Allison/**/*.g722"], decode="g722", licence="CC-BY-SA-3.0",
           group="voice:asterisk_en_allison", corpus="asterisk", orig_sr=16000),
    debian("asterisk-core-sounds-es-g722", "asterisk_es", "speech",
           ["usr/share/asterisk/sounds/es_MX_f_Allison/**/*.g722"], decode="g722", licence="CC-BY-SA-3.0",
           group="voice:asterisk_es_allison", corpus="asterisk", orig_sr=16000),
    debian("asterisk-core-sounds-fr-g722", "asterisk_fr", "speech",
           ["usr/share/asterisk/sounds/fr_CA_f_June/**/*.g722"], decode="g722", licence="CC-BY-SA-3.0",
           group="voice:asterisk_fr_june", corpus="asterisk", orig_sr=16000),
    debian("asterisk-core-sounds-it-g722", "asterisk_it", "speech",
           ["usr/share/asterisk/sounds/it_IT_m_Carlo/**/*.g722"], decode="g722", licence="CC-BY-SA-3.0",
           group="voice:asterisk_it_carlo", corpus="asterisk", orig_sr=16000),
    debian("festvox-ru", "festvox_ru", "speech",
           ["usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav/*.wav"], licence="BSD-like (festvox-ru)",
           group="voice:festvox_ru_nsh", orig_sr=16000, limit_s=1800.0),
    debian("hedgewars-data", "hedgewars_voices", "speech", ["usr/share/games/hedgewars/Data/Sounds/voices/*/*.ogg"],
           exclude=r"/voices/Robot/", licence="GFDL-1.3 (hedgewars-data)", group="folder",
           option="debian_voices"),
    debian("asterisk-prompt-it-menardi-wav", "asterisk_it_menardi", "speech",
           ["usr/share/asterisk/sounds/it_IT_f_Menardi/**/*.wav"], licence="CC-BY-SA-3.0", group="voice:it_menardi",
           corpus="asterisk", orig_sr=8000, option="debian_voices"),
    # Voice acting: lines named <scene>-<character>-<line>, grouped by character; most are 22.05 kHz
    # files, and the few at 44.1 kHz hold 35-60 dB less above 11 kHz, so all get the 22.05 kHz band.
    debian("fillets-ng-data-cs", "fillets_cs", "speech", ["usr/share/games/fillets-ng/sound/*/cs/*.ogg"],
           licence="GPL-2 (fillets-ng-data-cs)", group="character", orig_sr=22050, option="voice_acting"),
    debian("fillets-ng-data-nl", "fillets_nl", "speech", ["usr/share/games/fillets-ng/sound/*/nl/*.ogg"],
           licence="GPL-2 (fillets-ng-data-nl)", group="character", orig_sr=22050, option="voice_acting"),

    # ---- noise: the shared data folder (the class where a file's name says nothing more)
    shared("tuxpaint_sfx", "noise", exclude=TUXPAINT_LETTERS),  # its spoken letters are speech, not noise
    shared("music_moh", "noise", scene="music", option="music", named_scenes=False),
    debian("etw-data", "etw_crowd", "noise", ["usr/share/games/etw/crowd/*.wav"], licence="GPL-2+",
           scene="crowd", option="debian_noise", shared_first=True),
    debian("bucklespring-data", "bucklespring_keys", "noise", ["usr/share/buckle/wav/*.wav"], licence="GPL-2+",
           scene="office", option="debian_noise", shared_first=True),
    # its F3F sound sets are an announcer's call-outs ("base", "entry", "penalty"): speech
    debian("crrcsim-data", "crrcsim", "noise", ["usr/share/games/crrcsim/sounds/*.wav"], licence="GPL-2+",
           exclude=r"(^|/)(base[0-9]+|entry|first|penalty|start)(_1)?\.[a-z0-9]+$", scene="vehicle",
           option="debian_noise", shared_first=True),
    shared("household_timgrau", "noise", scene="household"),
    shared("speechcommands_bgnoise", "noise", scene="household"),
    shared("scratch_fx", "noise", scene="household"),
    shared("hu100_nonspeech", "noise", scene="generated"),
    shared("sonicpi", "noise", scene="music", option="music"),
    shared("qabcs_noises", "noise", scene="generated"),
    shared("openarena_world", "noise", scene="generated"),
    debian("lincity-ng-data", "lincity_ng_sfx", "noise", ["usr/share/games/lincity-ng/sounds/*.wav"],
           licence="GPL-2+ or CC-BY-SA-2.0 (dual; LinCity-NG)", scene="street", option="debian_noise",
           shared_first=True),
    debian("megaglest-data", "megaglest_ambient", "noise", [
           "usr/share/games/megaglest/tilesets/*/sounds/*.ogg", "usr/share/games/megaglest/tilesets/*/sounds/*.wav"],
           licence="CC-BY-SA-3.0", scene="nature", option="debian_noise", shared_first=True),
    shared("wesnoth_ambient", "noise", scene="nature"),
    debian("ufoai-sound", "debian_ufoai", "noise", [f"sound/ambience/{n}.ogg" for n in (
           "city_abnd_ufoai_atm", "hum2", "machine1", "minepump03", "sand-city", "waterfontain", "wind_turbine")],
           decode="zip:usr/share/games/ufoai/base/0snd.pk3", licence="GPL-2+/CC-BY-SA-3.0/CC-BY-3.0 (ufoai-sound)",
           scene="hvac", option="debian_noise", shared_first=True),
    *(shared(n, "noise", scene="nature") for n in (
        "ambie_app", "ambientsounds_muges", "blanket_sounds", "blanketfork_extra_sounds", "freesound_cc0_previews",
        "noice_app", "rainyrain_app", "sleepaid_app", "softsound_app", "ambient_engine_sounds")),
    shared("berlin_noise", "noise", scene="street"),
    shared("sdaug_unknown", "noise", scene="crowd"),
    shared("ambientengine_app", "noise", scene="vehicle"),
    # ---- noise: Debian packages
    debian("hedgewars-data", "hedgewars_music", "noise", ["usr/share/games/hedgewars/Data/Music/*.ogg"],
           licence="GPL-2+/CC (hedgewars-data)", scene="music", option="music", named_scenes=False),
    debian("freedroidrpg-data", "freedroidrpg_music", "noise", ["usr/share/freedroidrpg/data/sound/music/*.ogg"],
           licence="GPL-2+ (freedroidrpg-data)", scene="music", option="music",
           named_scenes=False),
    debian("0ad-data", "0ad_ambient", "noise", ["audio/ambient/**/*.ogg"],
           decode="zip:usr/share/games/0ad/mods/public/public.zip", licence="CC-BY-SA-3.0 (0ad-data)",
           scene="nature", option="debian_noise"),
    debian("widelands-data", "widelands_sfx", "noise", ["usr/share/games/widelands/data/sound/**/*.ogg"],
           licence="GPL-2+/CC-BY-SA-3.0 (widelands-data)", scene="hvac", option="debian_noise"),
    debian("supertuxkart-data", "supertuxkart_sfx", "noise",
           [_STK + f"sfx/{n}.ogg" for n in _STK_SFX]
           + [_STK + "library/stklib_steamLocomotive_a/steamLocomotive.ogg",
              _STK + "tracks/black_forest/steamLocomotive.ogg", _STK + "tracks/black_forest/cow.ogg",
              _STK + "tracks/scotland/sheep.ogg"],
           licence="CC-BY-SA/CC-BY/CC0 per file (supertuxkart-data)", scene="generated", option="debian_noise"),
    debian("flightgear-data-base", "flightgear_sfx", "noise",
           [_FG + f"Sounds/{n}.wav" for n in _FG_SOUNDS]
           + [_FG + f"Aircraft/c172p/Sounds/{n}.wav" for n in _C172_SOUNDS],
           exclude=r"/tcas/|/mk-viii/|checklist", licence="GPL-2+ (flightgear-data-base)", scene="vehicle",
           option="debian_noise"),
    debian("torcs-data", "torcs_sfx", "noise", ["usr/share/games/torcs/data/sound/*.wav"],
           licence="GPL-2+/Free Art (torcs-data)", scene="vehicle", option="debian_noise"),
    debian("openttd-opensfx", "openttd_sfx", "noise", ["*"],
           decode="riff:usr/share/games/openttd/baseset/opensfx/opensfx.cat",
           licence="CC-BY-SA-3.0/CC-BY-3.0/CC0 (openttd-opensfx)", scene="vehicle", option="debian_noise"),
)

BY_NAME = {r.name: r for r in CATALOGUE}


def recipe_for(source: str) -> Optional[Recipe]:
    return BY_NAME.get(source)


def corpus_cap(family: str) -> float:
    caps = [r.corpus_cap for r in CATALOGUE if r.family == family and r.corpus_cap is not None]
    return min(caps) if caps else SPEECH_CORPUS_CAP
