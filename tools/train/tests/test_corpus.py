"""The corpus: source recipes, the speech screen over noise, scene classes
and the class-weighted noise draw, speech balance, and the Debian archive
readers and cache."""
import csv
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile
from types import SimpleNamespace
from unittest import mock

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import debian, mixing, prepare, recipes, scenes, speechscreen  # noqa: E402

RATE = 16000


def resonator(x, freq, bandwidth):
    """A two-pole resonance (a formant) at freq Hz."""
    r = np.exp(-np.pi * bandwidth / RATE)
    a1, a2 = -2.0 * r * np.cos(2.0 * np.pi * freq / RATE), r * r
    y = np.zeros_like(x)
    y1 = y2 = 0.0
    for i, v in enumerate(x):
        y0 = v - a1 * y1 - a2 * y2
        y[i], y2, y1 = y0, y1, y0
    return y


def talker(seed, seconds, f0=(100.0, 160.0)):
    """One synthetic voice: syllables of 150-300 ms (a glottal pulse train
    with a gliding pitch through two or three formants) between pauses and
    fricative hiss."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    out = np.zeros(n)
    pos, base = int(0.1 * RATE), rng.uniform(*f0)
    while pos < n - int(0.3 * RATE):
        length = int(rng.uniform(0.15, 0.3) * RATE)
        pitch = base * np.exp(np.linspace(rng.uniform(-0.1, 0.1), rng.uniform(-0.15, 0.05), length))
        pulses = np.diff(np.floor(np.cumsum(pitch / RATE)), prepend=0.0) * np.hanning(length)
        vowel = (resonator(pulses, rng.uniform(300, 800), 80) + 0.5 * resonator(pulses, rng.uniform(900, 2200), 120)
                 + 0.25 * resonator(pulses, 2800, 200))
        out[pos:pos + length] += vowel / np.abs(vowel).max()
        pos += length
        gap = int(rng.uniform(0.05, 0.2) * RATE)
        if rng.random() < 0.5:
            out[pos:pos + gap] += np.diff(rng.standard_normal(gap), prepend=0.0)[:max(0, n - pos)] * 0.15
        pos += gap
    return (out + rng.standard_normal(n) * 1e-4).astype(np.float32)


def stationary_noise(seconds):
    """Brown-ish noise with a 100/150 Hz hum on top (voiced, but never in syllables)."""
    n = int(seconds * RATE)
    walk = np.cumsum(np.random.default_rng(3).standard_normal(n))
    walk -= np.convolve(walk, np.ones(400) / 400, "same")
    t = np.arange(n) / RATE
    return (0.5 * walk / np.abs(walk).max() + 0.3 * np.sin(2 * np.pi * 100 * t)
            + 0.2 * np.sin(2 * np.pi * 150 * t)).astype(np.float32)


def babble(seconds, talkers=10):
    return sum(talker(k, seconds, (90.0, 250.0)) for k in range(talkers)).astype(np.float32)


class SpeechScreen(unittest.TestCase):
    def test_one_voice_is_screened_out_and_noise_and_babble_are_kept(self):
        cases = [("spoken words", talker(1, 8.0), True), ("short spoken word", talker(2, 0.9), True),
                 ("stationary noise and hum", stationary_noise(8.0), False),
                 ("babble of ten voices", babble(8.0), False), ("silence", np.zeros(RATE, np.float32), False),
                 ("shorter than a frame", talker(1, 8.0)[:300], False)]
        for name, audio, speech in cases:
            with self.subTest(name):
                self.assertEqual(speechscreen.is_foreground_speech(audio), speech)

    def test_a_file_is_screened_out_only_when_most_of_it_is_one_voice(self):
        # 4 s of talk in 16 s of noise is a scene with a passer-by, not a talker
        scene = np.concatenate([stationary_noise(12.0), talker(1, 4.0)])
        self.assertAlmostEqual(speechscreen.speech_share(scene), 0.25)
        self.assertFalse(speechscreen.is_foreground_speech(scene))


class Scenes(unittest.TestCase):
    def test_names_decide_the_class_before_the_source_default(self):
        cases = [("coffee_shop_0.opus", "crowd"),
                 ("citystreet_5273926.opus city park: traffic, cars, people", "street"),
                 ("coffee_shop_1.opus a cafe by a busy road", "crowd"),
                 ("doing_the_dishes.opus kitchen_dishwashing", "household"),
                 ("purring_cat.opus", "household"), ("noises_hockey.opus", "generated"), ("hornet.opus", "generated"),
                 ("street_1_4.opus street traffic", "street"), ("electric_car_0.opus", "vehicle"),
                 ("aircon_1_2.opus", "hvac"), ("vacuuming_0_3.opus", "hvac"), ("doing_the_dishes.opus", "household"),
                 ("heavy_rain.opus", "nature"), ("wind_in_palm_trees_1.opus", "nature"), ("Typing.opus", "office"),
                 ("noises_bagpipes.opus", "music"),
                 ("train_horn.opus", "tonal"), ("n17.opus", "generated")]
        for text, cls in cases:
            with self.subTest(text):
                self.assertEqual(scenes.classify(text, "generated"), cls)
        # song titles say nothing of the sound: a music source's files stay music
        self.assertEqual(recipes.recipe_for("music_moh").scene_of("/d/macroform-cold_day.opus"), "music")
        self.assertEqual(set(scenes.NOISE_CLASS_WEIGHTS), set(scenes.SCENE_CLASSES))
        self.assertAlmostEqual(sum(scenes.NOISE_CLASS_WEIGHTS.values()), 1.0)

    def test_capped_shares(self):
        cases = [  # weights, caps, expected shares
            ({"a": 1, "b": 1}, {}, {"a": 0.5, "b": 0.5}),
            ({"music": 8, "b": 1, "c": 1}, {"music": 0.1}, {"music": 0.1, "b": 0.45, "c": 0.45}),
            # a capped key's loss pushes another over its cap in turn
            ({"a": 10, "b": 5, "c": 1}, {"a": 0.2, "b": 0.3}, {"a": 0.2, "b": 0.3, "c": 0.5}),
            # caps that cannot hold together are raised alike: a lower cap still gives less
            ({"a": 3, "b": 1}, {"a": 0.1, "b": 0.1}, {"a": 0.5, "b": 0.5}),
            ({"a": 5, "b": 5, "c": 5}, {"a": 0.1, "b": 0.3, "c": 0.3}, {"a": 1 / 7, "b": 3 / 7, "c": 3 / 7}),
            ({"a": 0, "b": 2}, {}, {"b": 1.0}),
        ]
        for weights, caps, expected in cases:
            with self.subTest(weights=weights, caps=caps):
                got = scenes.capped_shares(weights, caps)
                self.assertEqual(set(got), set(expected))
                for k in expected:
                    self.assertAlmostEqual(got[k], expected[k])


def write_corpus(directory, rows_and_lengths):
    """A corpus at 16 kHz from (manifest row, samples) pairs; audio is a ramp."""
    audio, lines = [], []
    for row, n in rows_and_lengths:
        row = {"licence": "x", "split": "train", "bandwidth_hz": 8000.0, **row,
               "audio": {str(RATE): [len(audio), n]}}
        audio.extend((np.arange(n) % 100).tolist())
        lines.append(json.dumps(row) + "\n")
    np.array(audio, dtype="<i2").tofile(os.path.join(directory, f"audio_{RATE}.i16"))
    with open(os.path.join(directory, "manifest.jsonl"), "w") as f:
        f.writelines(lines)


class Draws(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def corpus(self, noise, speech):
        rows = [({"kind": "noise", "source": "s", "group": f"n{i}", "path": f"n{i}.wav", "scene": cls}, n)
                for i, (cls, n) in enumerate(noise)]
        rows += [({"kind": "speech", "source": src, "group": f"{src}:{g}", "path": "x.wav", "corpus": fam}, n)
                 for src, fam, g, n in speech]
        write_corpus(self.tmp.name, rows)
        return mixing.Sampler(mixing.Corpus(self.tmp.name, RATE), "train")

    def test_noise_classes_are_drawn_by_their_weights_whatever_their_files(self):
        # music has by far the most files and hours; crowd one short file
        noise = [("music", 20000)] * 40 + [("crowd", 1000)] + [("hvac", 5000)] * 3 + [("nature", 3000)] * 10
        sampler = self.corpus(noise, [("a", "a", "1", 1000)])
        w = {c: scenes.NOISE_CLASS_WEIGHTS[c] for c in ("music", "crowd", "hvac", "nature")}
        expected = scenes.capped_shares(w, scenes.NOISE_CLASS_CAPS)
        rng = np.random.default_rng(0)
        draws = 20000
        counts = {}
        for _ in range(draws):
            scene = sampler.noise_file(rng).scene
            counts[scene] = counts.get(scene, 0) + 1
        for cls, share in expected.items():
            with self.subTest(cls):  # binomial standard error at 20000 draws is under 0.4 %
                self.assertAlmostEqual(counts[cls] / draws, share, delta=0.015)
        self.assertLessEqual(counts["music"] / draws, 0.10 + 0.015)

    def test_music_stays_at_its_cap_when_the_corpus_has_little_else(self):
        sampler = self.corpus([("music", 20000)] * 10 + [("office", 2000)], [("a", "a", "1", 1000)])
        self.assertEqual(set(sampler.class_shares), {"music", "office"})
        self.assertAlmostEqual(sampler.class_shares["music"], 0.1)
        sampler = self.corpus([("music", 20000)] * 10 + [(c, 2000) for c in ("office", "crowd", "hvac", "street",
                                                                             "nature", "vehicle", "tonal", "household",
                                                                             "generated")], [("a", "a", "1", 1000)])
        self.assertLessEqual(sampler.class_shares["music"], 0.10 + 1e-9)

    def test_speech_families_and_voices_are_capped_and_groups_share_within(self):
        speech = [("ravdess", "ravdess", f"actor{i}", 200000) for i in range(24)]   # 24 actors, much audio
        speech += [("festvox_ru", "festvox_ru", "nsh", 900000)]                      # one long voice
        speech += [("librispeech_tc100", "librispeech_tc100", f"s{i}", 20000) for i in range(60)]
        speech += [("msc_malayalam", "msc_malayalam", f"m{i}", 30000) for i in range(30)]
        speech += [(f"other{k}", f"other{k}", f"v{v}", 50000) for k in range(8) for v in range(4)]
        sampler = self.corpus([("crowd", 1000)], speech)
        by_family = {}
        for g, p in zip(sampler.groups, sampler.group_p):
            by_family[g[0].family] = by_family.get(g[0].family, 0.0) + p
        self.assertAlmostEqual(sum(by_family.values()), 1.0)
        self.assertAlmostEqual(by_family["ravdess"], 0.08)  # its own, lower cap
        self.assertAlmostEqual(by_family["festvox_ru"], recipes.SPEECH_GROUP_CAP)  # one voice
        self.assertLessEqual(max(sampler.group_p), recipes.SPEECH_GROUP_CAP + 1e-9)
        self.assertLessEqual(max(by_family.values()), recipes.SPEECH_CORPUS_CAP + 1e-9)
        ravdess = [p for g, p in zip(sampler.groups, sampler.group_p) if g[0].family == "ravdess"]
        self.assertAlmostEqual(max(ravdess), min(ravdess))

    def test_a_corpus_prepared_before_scene_classes_still_loads(self):
        def row(kind, source, group, path):
            return {"kind": kind, "source": source, "group": group, "path": path}, 900
        rows = [row("noise", "tuxpaint_sfx", "t:cow", "/d/noise/tuxpaint_sfx/cow.opus"),
                row("noise", "tuxpaint_sfx", "t:b", "/d/noise/tuxpaint_sfx/b_filled_en_GB.opus"),
                row("noise", "noice_app", "n:c", "/d/noise/noice_app/coffee_shop_0.opus"),
                row("noise", "someone_elses", "x:y", "/d/y.wav"),
                row("speech", "vctk_hw_p239", "v:p239", "/d/s.opus")]
        write_corpus(self.tmp.name, rows)
        corpus = mixing.Corpus(self.tmp.name, RATE)
        self.assertNotIn("t:b", {i.group for i in corpus.items})  # a spoken letter: no longer noise
        self.assertEqual({i.group: i.scene for i in corpus.items if i.kind == "noise"},
                         {"t:cow": "generated", "n:c": "crowd", "x:y": "generated"})
        self.assertEqual([i.family for i in corpus.items if i.kind == "speech"], ["vctk"])

    def test_a_control_leg_draws_files_as_runs_did_before_the_classes(self):
        # Drawing by files, a corpus prepared before the classes keeps its spoken
        # letters and each noise file weighs the square root of its length,
        # whatever its class: the mixtures of the recipe a control stands for.
        def row(source, group, path, n):
            return {"kind": "noise", "source": source, "group": group, "path": path}, n
        rows = [row("tuxpaint_sfx", "t:b", "/d/noise/tuxpaint_sfx/b_filled_en_GB.opus", 400),
                row("music_moh", "m:a", "/d/noise/music_moh/a.opus", 10000),
                row("noice_app", "n:c", "/d/noise/noice_app/coffee_shop_0.opus", 2500),
                ({"kind": "speech", "source": "vctk_hw_p239", "group": "v:p239", "path": "/d/s.opus"}, 900)]
        write_corpus(self.tmp.name, rows)
        corpus = mixing.Corpus(self.tmp.name, RATE, keep_excluded=True)
        sampler = mixing.Sampler(corpus, "train", "files")
        self.assertEqual([i.group for i in sampler.noise], ["t:b", "m:a", "n:c"])
        np.testing.assert_allclose(sampler.noise_p, np.array([20.0, 100.0, 50.0]) / 170.0)
        rng = np.random.default_rng(3)
        draws = [sampler.noise_file(rng).group for _ in range(6000)]
        for group, share in (("t:b", 20 / 170), ("m:a", 100 / 170), ("n:c", 50 / 170)):
            with self.subTest(group):
                self.assertAlmostEqual(draws.count(group) / len(draws), share, delta=0.02)
        balanced = mixing.Sampler(mixing.Corpus(self.tmp.name, RATE), "train")
        self.assertNotIn("t:b", [i.group for i in balanced.noise])
        with self.assertRaises(ValueError):
            mixing.Sampler(corpus, "train", "by-mood")


class Catalogue(unittest.TestCase):
    def test_every_recipe_is_well_formed(self):
        names = [r.name for r in recipes.CATALOGUE]
        self.assertEqual(len(names), len(set(names)))
        for r in recipes.CATALOGUE:
            with self.subTest(r.name):
                self.assertIn(r.kind, ("speech", "noise"))
                self.assertIn(r.scene, scenes.SCENE_CLASSES)
                self.assertTrue(not r.option or r.option in recipes.OPTIONS)
                self.assertTrue(r.decode in ("audio", "g722") or r.decode.split(":")[0] in ("zip", "riff"))
                if r.package:
                    self.assertTrue(r.files and r.licence, "a package recipe names its files and licence")
                self.assertTrue(r.group in ("speaker", "folder", "character") or r.group.startswith("voice:"))

    def test_switches_and_the_shared_folder_decide_which_packages_are_fetched(self):
        def names(switches, shared=frozenset()):
            return {r.name for r in prepare.package_recipes(switches, shared)}
        defaults = names({})
        self.assertTrue({"asterisk_en", "flightgear_sfx", "hedgewars_music", "etw_crowd"} <= defaults)
        self.assertFalse({"hedgewars_voices", "fillets_cs"} & defaults)  # optional voices are off unless asked
        self.assertNotIn("flightgear_sfx", names({"debian_noise": False}))
        self.assertNotIn("hedgewars_music", names({"music": False}))
        self.assertIn("hedgewars_voices", names({"debian_voices": True}))
        # the shared folder's own copy wins over the package
        self.assertEqual(defaults - names({}, {"etw_crowd", "librispeech_tc100"}), {"etw_crowd"})

    def test_the_spoken_letters_are_left_out_of_tuxpaint_noise(self):
        tux = recipes.recipe_for("tuxpaint_sfx")
        cases = {"b_filled_en_GB.opus": True, "5_nl.opus": True, "0.opus": True, "A_with_umlaut_outline.opus": True,
                 "ss_eszett_filled.opus": True, "cow.opus": False, "cow_white.opus": False,
                 "scissors_small_open.opus": False, "drum_tomtom_floor.opus": False}
        for name, letter in cases.items():
            with self.subTest(name):
                self.assertEqual(tux.excludes(f"/data/train/noise/tuxpaint_sfx/{name}"), letter)


def wav_bytes(samples, rate=RATE):
    buf = io.BytesIO()
    sf.write(buf, samples, rate, format="WAV", subtype="PCM_16")
    return buf.getvalue()


class DebianArchives(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def test_riff_container_is_split_at_each_wave(self):
        a, b = np.linspace(-0.5, 0.5, 800), np.full(300, 0.25)
        truncated = wav_bytes(np.zeros(1000))[:500]  # its header claims more than is left
        data = b"header junk RIFF" + wav_bytes(a) + b"\0\0pad" + wav_bytes(b) + truncated
        container = os.path.join(self.dir, "sounds.cat")
        with open(container, "wb") as f:
            f.write(data)
        files = debian.split_riff(container, os.path.join(self.dir, "out"))
        self.assertEqual(len(files), 2)
        for path, expected in zip(files, (a, b)):
            x, rate = sf.read(path)
            self.assertEqual(rate, RATE)
            np.testing.assert_allclose(x, expected, atol=1e-4)
        os.remove(container)  # cached: the container is not read again
        self.assertEqual(debian.split_riff(container, os.path.join(self.dir, "out")), files)

    def test_zip_members_matching_the_globs_are_extracted_once(self):
        archive = os.path.join(self.dir, "public.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for name in ("audio/ambient/wind/a.ogg", "audio/ambient/b.ogg", "audio/voice/c.ogg", "art/d.ogg",
                         "audio/ambient/e.txt", "audio/ambient/../../evil.ogg"):
                z.writestr(name, b"x")
        out = os.path.join(self.dir, "members")
        files = debian.zip_members(archive, ["audio/ambient/**/*.ogg"], out)
        self.assertEqual([os.path.relpath(p, out) for p in files], ["audio/ambient/b.ogg", "audio/ambient/wind/a.ogg"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "evil.ogg")))
        os.remove(archive)
        self.assertEqual(debian.zip_members(archive, ["audio/ambient/**/*.ogg"], out), files)

    def test_an_archive_gives_way_to_its_cached_members_and_comes_back_when_they_are_lost(self):
        recipe = recipes.Recipe(name="amb", kind="noise", package="game-data", files=("audio/ambient/*.wav",),
                                decode="zip:data/public.zip", licence="L")
        cache = os.path.join(self.dir, "cache")
        root = os.path.join(cache, "game-data", "root")

        def unpack(*_, **__):
            os.makedirs(os.path.join(root, "data"), exist_ok=True)
            with zipfile.ZipFile(os.path.join(root, "data", "public.zip"), "w") as z:
                z.writestr("audio/ambient/wind.wav", wav_bytes(np.zeros(100)))
                z.writestr("audio/voice/hello.wav", wav_bytes(np.zeros(100)))
            return root

        unpack()
        with mock.patch.object(debian, "fetch", side_effect=unpack) as fetch, mock.patch.object(prepare, "log"):
            first = prepare.package_files(recipe, root, cache)
            self.assertEqual([os.path.basename(p) for p in first], ["wind.wav"])
            self.assertFalse(os.path.exists(os.path.join(root, "data", "public.zip")))  # 3 GB in 0 A.D.'s case
            self.assertEqual(prepare.package_files(recipe, root, cache), first)
            fetch.assert_not_called()
            shutil.rmtree(os.path.join(cache, "game-data", "members"))
            self.assertEqual(prepare.package_files(recipe, root, cache), first)
            self.assertEqual(fetch.call_count, 1)
            self.assertTrue(fetch.call_args.kwargs.get("again"))

    def test_a_package_is_downloaded_and_unpacked_once_and_only_in_part(self):
        # a real .deb, and an apt-get on PATH that hands it out and counts the calls
        pkg = os.path.join(self.dir, "pkg")
        for rel in ("usr/share/game/sound/a.wav", "usr/share/game/sound/sub/b.wav", "usr/share/game/big/c.bin"):
            os.makedirs(os.path.dirname(os.path.join(pkg, rel)), exist_ok=True)
            with open(os.path.join(pkg, rel), "wb") as f:
                f.write(b"data")
        os.makedirs(os.path.join(pkg, "DEBIAN"))
        with open(os.path.join(pkg, "DEBIAN", "control"), "w") as f:
            f.write("Package: game-data\nVersion: 1\nArchitecture: all\nMaintainer: x <x@example.org>\n"
                    "Description: test\n")
        deb = os.path.join(self.dir, "game-data_1_all.deb")
        subprocess.run(["dpkg-deb", "--build", "--root-owner-group", pkg, deb], check=True, capture_output=True)
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(self.dir, "calls")
        script = os.path.join(bin_dir, "apt-get")
        handed_out = os.path.join(self.dir, "handed-out.deb")
        with open(handed_out, "wb") as f:
            f.write(b"!<arch>\n truncated download")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> {calls}\ncp {handed_out} ./game-data_1_all.deb\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IEXEC)
        cache = os.path.join(self.dir, "cache")
        old_path = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + os.pathsep + old_path
        self.addCleanup(os.environ.__setitem__, "PATH", old_path)
        messages = []
        glob_pattern = "usr/share/game/sound/**/*.wav"
        # a broken download fails loudly and leaves nothing that passes for a cache
        with self.assertRaises(RuntimeError):
            debian.fetch("game-data", [debian.fixed_prefix(glob_pattern)], cache, messages.append)
        self.assertEqual(os.listdir(os.path.join(cache, "game-data")), [])
        os.remove(calls)
        os.replace(deb, handed_out)
        root = debian.fetch("game-data", [debian.fixed_prefix(glob_pattern)], cache, messages.append)
        self.assertTrue(os.path.exists(os.path.join(root, "usr/share/game/sound/sub/b.wav")))
        self.assertFalse(os.path.exists(os.path.join(root, "usr/share/game/big")))
        self.assertEqual(os.listdir(os.path.join(cache, "game-data")), ["root"])  # the .deb is gone
        self.assertTrue(any("downloading" in m for m in messages))
        debian.fetch("game-data", ["usr/share/game/sound"], cache, messages.append)
        with open(calls) as f:
            self.assertEqual(len(f.readlines()), 1)
        debian.fetch("game-data", ["usr/share/game/sound", "usr/share/game/big/c.bin"], cache, messages.append)
        self.assertTrue(os.path.exists(os.path.join(root, "usr/share/game/big/c.bin")))
        self.assertTrue(os.path.exists(os.path.join(root, "usr/share/game/sound/a.wav")))
        with open(calls) as f:
            self.assertEqual(len(f.readlines()), 2)  # a folder the cache lacked: fetched again


class Prepare(unittest.TestCase):
    def test_a_data_folder_becomes_a_corpus_by_its_recipes(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            rows = []

            def add(kind, source, name, audio, **extra):
                path = f"{kind}/{source}/{name}"
                os.makedirs(os.path.join(data, "train", kind, source), exist_ok=True)
                sf.write(os.path.join(data, "train", path), audio, RATE)
                rows.append({"split": "train", "kind": kind, "source": source, "path": path, "orig_sr": "16000",
                             "speaker": extra.get("speaker", ""), "licence": "L",
                             "condition": extra.get("condition", "")})

            add("noise", "noice_app", "a.wav", stationary_noise(3.0), condition="coffee shop")
            add("noise", "noice_app", "talk.wav", talker(5, 6.0), condition="someone reading")
            add("noise", "tuxpaint_sfx", "5_nl.wav", stationary_noise(1.0))
            add("noise", "etw_crowd", "crowd01.wav", babble(4.0))
            add("speech", "ravdess", "x.wav", talker(6, 2.0), speaker="actor1")
            add("speech", "a_new_source", "y.wav", talker(7, 2.0), speaker="p1")
            with open(os.path.join(data, "train", "manifest.csv"), "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(rows[0]))
                w.writeheader()
                w.writerows(rows)
            out = os.path.join(tmp, "corpus")
            args = SimpleNamespace(out=out, data=data, extra=None, rates="16000", no_debian=True, no_music=False,
                                   no_debian_noise=False, debian_voices=False, voice_acting=False, cache=None,
                                   summary=None)
            logged = []
            with mock.patch.object(prepare, "log", logged.append):
                prepare.prepare(args)
            self.assertTrue(any(line.strip().endswith("noise/noice_app/talk.wav") for line in logged))
            with open(os.path.join(out, "manifest.jsonl")) as f:
                manifest = {os.path.basename(e["path"]): e for e in map(json.loads, f)}
            self.assertEqual(set(manifest), {"a.wav", "crowd01.wav", "x.wav", "y.wav"})
            self.assertEqual((manifest["a.wav"]["scene"], manifest["crowd01.wav"]["scene"]), ("crowd", "crowd"))
            self.assertEqual((manifest["x.wav"]["corpus"], manifest["x.wav"]["group"]), ("ravdess", "ravdess:actor1"))
            self.assertEqual(manifest["y.wav"]["corpus"], "a_new_source")
            with open(os.path.join(out, "screened-speech.txt")) as f:
                self.assertEqual([os.path.basename(p.strip()) for p in f], ["talk.wav"])
            table = prepare.composition_table(out)
            self.assertIn("| noise | crowd |", table)
            self.assertIn("100.0 %", table)


if __name__ == "__main__":
    unittest.main()
