"""The fakes' own stand-ins for standard modules give what those modules give:
fake_json what `json` reads and writes (values and errors), fake_random the
ids `uuid` and `random` draw. Run by ctest with the fakes' interpreter."""

import json
import os
import random
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_json  # noqa: E402
import fake_random  # noqa: E402


def outcome(call, *args, **kwargs):
    """What a call gives: ("value", its JSON-comparable form) or ("error", its type and text)."""
    try:
        value = call(*args, **kwargs)
    except Exception as e:  # the error is part of what is compared
        return ("error", type(e).__name__, str(e))
    return ("value", type(value).__name__, repr(value))


def random_value(rng, depth=0):
    """A random JSON-like value: nested objects and lists, texts beyond ASCII
    and control characters, big and negative numbers, special floats."""
    kinds = ["str", "int", "float", "bool", "none"] + (["dict", "list", "tuple"] * 2 if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "str":
        alphabet = "ab \"\\/\n\t\x00\x1f\x7f\u00e9\u2028\u20ac\U0001f600\ud800"
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))
    if kind == "int":
        return rng.choice([0, -1, 7, 2 ** 64, -(10 ** 30), rng.randrange(-10 ** 6, 10 ** 6)])
    if kind == "float":
        return rng.choice([0.0, -0.0, 1.5, 1e300, -2.5e-300, 0.1, float("inf"), float("-inf"), float("nan")])
    if kind == "bool":
        return rng.choice([True, False])
    if kind == "none":
        return None
    items = [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == "list":
        return items
    if kind == "tuple":
        return tuple(items)
    return {random_value(rng, 9) if rng.random() < 0.9 else rng.choice([1, 2.5, True, None]): v for v in items}


class FakeJson(unittest.TestCase):
    def test_loads_gives_what_json_gives(self):
        texts = [
            '{"a": [1, 2.5, -0, 1e400, true, false, null, "x\\u00e9\\ud83d\\ude00"]}',
            '  \t\n\r [] \n', '{}', '"text"', '12', '-1.5E-3', 'NaN', '[Infinity, -Infinity]',
            '', '   ', '\ufeff{}', '{} x', '{}\f', '\v{}', '\u00a0{}', '{"a": 1,}', "{'a': 1}", '[1 2]',
            '"\\ud800"', '"a\x01b"', '"unterminated', '{"a": {"b": [[[]]]}}', '{"a": 1, "a": 2}',
            '1' * 5000, '[' * 100000 + ']' * 100000, '0123', '-', 'tru', 'nul',
            b'{"bytes": 1}', '{"b": 1}'.encode('utf-16'), bytearray(b'[1]'), 12, None,
        ]
        for text in texts:
            with self.subTest(text=repr(text)[:60]):
                self.assertEqual(outcome(fake_json.loads, text), outcome(json.loads, text))

    def test_load_reads_the_whole_file(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "fake_json_test_%d.json" % os.getpid())
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write('{"table": ["\u00e9", 1]}\n')
            with open(path, encoding="utf-8") as a, open(path, encoding="utf-8") as b:
                self.assertEqual(fake_json.load(a), json.load(b))
        finally:
            os.unlink(path)

    def test_dumps_and_dump_write_what_json_writes(self):
        rng = random.Random(117)
        values = [random_value(rng) for _ in range(400)]
        circular = []
        circular.append(circular)
        values += ["text", "", 1, None, {}, [], (), {"set": {1}}, {(1, 2): 1}, [b"bytes"], circular,
                   {"k": float("nan")}, True, 1.0, {"a": {"b": []}}, [[]], {1: "int key", None: 0}]
        option_sets = [{}, {"separators": (",", ":"), "ensure_ascii": False}, {"separators": (",", ":")},
                       {"indent": 2}, {"indent": 2, "ensure_ascii": False}, {"indent": 0}, {"indent": "\t"},
                       {"indent": 2, "separators": (",", ":")}, {"sort_keys": True}, {"allow_nan": False}]
        for options in option_sets:
            for value in values:
                with self.subTest(options=options, value=repr(value)[:60]):
                    self.assertEqual(outcome(fake_json.dumps, value, **options), outcome(json.dumps, value, **options))

        class Collect:
            def __init__(self):
                self.text = ""

            def write(self, text):
                self.text += text

        for value in values[:50]:
            ours, theirs = Collect(), Collect()
            fake_json.dump(value, ours, indent=2)
            json.dump(value, theirs, indent=2)
            self.assertEqual(ours.text, theirs.text)


class FakeRandom(unittest.TestCase):
    def test_uuid4_is_written_as_uuid_writes_it(self):
        for data in [bytes(16), b"\xff" * 16] + [os.urandom(16) for _ in range(200)]:
            self.assertEqual(fake_random.uuid4_of(data), str(uuid.UUID(bytes=data, version=4)))
        text = fake_random.uuid4()
        self.assertEqual(uuid.UUID(text).version, 4)
        self.assertEqual(str(uuid.UUID(text)), text)

    def test_randrange_and_choice_draw_every_value_and_no_other(self):
        for n in (1, 2, 7, 62, 64, 65):
            drawn = {fake_random.randrange(n) for _ in range(200 * n)}
            self.assertEqual(drawn, set(range(n)))
        self.assertLess(fake_random.randrange(10 ** 12), 10 ** 12)
        alphabet = "ab9"
        self.assertEqual({fake_random.choice(alphabet) for _ in range(300)}, set(alphabet))
        # Not all equal: the generator is seeded.
        self.assertGreater(len({fake_random.randrange(10 ** 12) for _ in range(10)}), 1)


if __name__ == "__main__":
    unittest.main()
