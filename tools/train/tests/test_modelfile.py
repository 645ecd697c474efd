import os
import struct
import sys
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import configs, modelfile  # noqa: E402


class LayoutTest(unittest.TestCase):
    def test_embedded_definitions_have_the_catalogue_sizes(self):
        cases = [
            (configs.PLOVER_L, 4644, 36731136, 4736, 36735872),
            (configs.WREN_L, 4674, 36813056, 4736, 36817792),
            (configs.WREN_S, 4502, 9393664, 4608, 9398272),
        ]
        for cfg, def_len, data_len, data_offset, file_len in cases:
            with self.subTest(cfg.model_id):
                definition, placements, region = modelfile.serialize_definition(cfg)
                self.assertEqual(len(definition), def_len)
                self.assertEqual(region, data_len)
                self.assertEqual(len(placements), 201)
                ends = 0
                for name, start, end in placements:
                    self.assertEqual(start % 64, 0, name)
                    self.assertGreaterEqual(start, ends, name)
                    self.assertLess(start - ends, 64, name)
                    ends = end
                self.assertEqual(data_offset + data_len, file_len)

    def test_filterbank_record_matches_the_documented_example(self):
        definition, placements, _ = modelfile.serialize_definition(configs.PLOVER_L)
        self.assertEqual(placements[0], ("erb_filterbank", 0, 20608))
        full, strides = modelfile.right_aligned([161, 32])
        self.assertEqual(full, [1, 1, 161, 32])
        self.assertEqual(strides, [5152, 5152, 32, 1])

    def test_varints_are_shortest(self):
        for value, encoded in [(0, b"\x00"), (250, b"\xfa"), (251, b"\xfb\xfb\x00"),
                               (65535, b"\xfb\xff\xff"), (65536, b"\xfc\x00\x00\x01\x00"),
                               (1 << 32, b"\xfd" + struct.pack("<Q", 1 << 32))]:
            self.assertEqual(modelfile.encode_varint(value), encoded)


class FileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cfg = configs.WREN_S
        rng = np.random.default_rng(1)
        cls.tensors = {name: rng.standard_normal(shape).astype(np.float32)
                       for name, shape in modelfile.tensor_layout(cls.cfg)}
        cls.blob = modelfile.build_model_file(cls.cfg, cls.tensors)

    def test_header_and_checksums(self):
        blob = self.blob
        self.assertEqual(len(blob), 9398272)
        header_len = struct.unpack("<H", blob[:2])[0]
        header = blob[2:2 + header_len]
        body = blob[2 + header_len:]
        ident = self.cfg.model_id.encode()
        expected_prefix = modelfile.MAGIC + b"\x01" + bytes([len(ident)]) + ident
        fields = (modelfile.encode_varint(len(body)) + modelfile.encode_varint(zlib.crc32(body)))
        self.assertEqual(header[:len(expected_prefix) + len(fields)], expected_prefix + fields)
        covered = header[:len(expected_prefix) + len(fields)]
        # header_crc is the last field: nothing follows it
        self.assertEqual(header[len(covered):], modelfile.encode_varint(zlib.crc32(covered)))
        def_len = struct.unpack("<I", body[:4])[0]
        self.assertEqual(def_len, 4502)
        self.assertEqual(modelfile.align_up(6 + header_len + def_len), 4608)
        self.assertEqual(blob[6 + header_len + def_len:4608], bytes(4608 - 6 - header_len - def_len))
        # the definition ends with default_level and secondary_mix both absent
        self.assertEqual(body[4 + def_len - 2:4 + def_len], b"\x00\x00")

    def test_round_trip_and_tensor_placement(self):
        model_id, tensors = modelfile.read_model_file(self.blob, self.cfg)
        self.assertEqual(model_id, self.cfg.model_id)
        self.assertEqual(len(tensors), 201)
        for name, arr in self.tensors.items():
            np.testing.assert_array_equal(tensors[name], arr, err_msg=name)
        # the first tensor sits at the start of the aligned data region
        first = self.tensors["erb_filterbank"].astype("<f4").tobytes()
        self.assertEqual(self.blob[4608:4608 + len(first)], first)

    def test_corruption_is_detected(self):
        for offset in (10, 4000, 5000, len(self.blob) - 1):
            broken = bytearray(self.blob)
            broken[offset] ^= 0x40
            with self.subTest(offset=offset), self.assertRaises(modelfile.ModelFileError):
                modelfile.read_model_file(bytes(broken), self.cfg)

    def test_reader_accepts_definitions_without_trailing_fields(self):
        definition, placements, data_len = modelfile.serialize_definition(self.cfg)
        data = bytearray(data_len)
        for name, start, end in placements:
            data[start:end] = self.tensors[name].astype("<f4").tobytes()
        for cut in (1, 2):  # without secondary_mix; without both
            with self.subTest(cut=cut):
                blob = modelfile.assemble_file(self.cfg.model_id, definition[:-cut], bytes(data))
                _, tensors = modelfile.read_model_file(blob, self.cfg)
                np.testing.assert_array_equal(tensors["erb_inverse"], self.tensors["erb_inverse"])
        blob = modelfile.assemble_file(self.cfg.model_id, definition + b"\x00", bytes(data))
        with self.assertRaisesRegex(modelfile.ModelFileError, "Trailing bytes"):
            modelfile.read_model_file(blob, self.cfg)

    def test_reader_refuses_another_architecture(self):
        with self.assertRaises(modelfile.ModelFileError):
            modelfile.read_model_file(self.blob, configs.WREN_L)

    def test_default_level_written_for_the_16k_model(self):
        definition, _, _ = modelfile.serialize_definition(configs.PLOVER_L)
        self.assertEqual(definition[-6:], b"\x01" + struct.pack("<f", 0.6) + b"\x00")


class Bfloat16Test(unittest.TestCase):
    def test_rounds_to_nearest_with_ties_to_even(self):
        bits = np.array([0x3F800000, 0x3F808000, 0x3F818000, 0x3F808001, 0xBB23D70A, 0x00000000, 0x7F800000],
                        dtype="<u4")
        want = np.array([0x3F800000, 0x3F800000, 0x3F820000, 0x3F810000, 0xBB240000, 0x00000000, 0x7F800000],
                        dtype="<u4")
        got = modelfile.bfloat16_values({"w": bits.view("<f4").reshape(7, 1)})["w"]
        self.assertEqual(got.shape, (7, 1))
        np.testing.assert_array_equal(got.reshape(-1).view("<u4"), want)

    def test_every_value_of_a_written_file_is_a_bfloat16(self):
        rng = np.random.default_rng(2)
        tensors = {name: rng.normal(0, 0.1, shape).astype(np.float32)
                   for name, shape in modelfile.tensor_layout(configs.WREN_S)}
        blob = modelfile.build_model_file(configs.WREN_S, modelfile.bfloat16_values(tensors))
        _, back = modelfile.read_model_file(blob, configs.WREN_S)
        for name, arr in back.items():
            self.assertFalse(np.any(arr.view("<u4") & 0xFFFF), name)
            np.testing.assert_allclose(arr, tensors[name], rtol=2 ** -8, atol=0)


if __name__ == "__main__":
    unittest.main()
