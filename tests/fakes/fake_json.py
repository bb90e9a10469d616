"""JSON for the scripted fakes, read and written by the C parts the standard
`json` package itself runs on (`_json`), without that package's import: it
imports `re`, which imports `enum`, and the two are a third of a fake's start.

`loads`, `load`, `dumps` and `dump` take the arguments the fakes give them and
return what `json`'s would: the same scanner and encoder with the settings
`json` gives them by default. Whatever else (another option, text that is not
valid JSON, a value JSON cannot hold) goes to `json` itself, so every result
and every error is its own. Not a command line."""

try:
    import _json
except ImportError:  # no C parts: `json` does it all
    _json = None

# The characters `json` skips around a document.
_BLANKS = " \t\n\r"


class _DefaultDecoding:
    """The settings a default `json.JSONDecoder` hands its scanner."""
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__
    memo = {}


_scan = _json.make_scanner(_DefaultDecoding()) if _json else None


def loads(s):
    if _scan is not None and isinstance(s, str):
        try:
            value, end = _scan(s, len(s) - len(s.lstrip(_BLANKS)))
        except Exception:  # not a document: `json` says why
            pass
        else:
            if not s[end:].strip(_BLANKS):
                return value
    import json
    return json.loads(s)


def load(fp):
    return loads(fp.read())


def _not_serializable(value):
    raise TypeError(value)


def _encoder(quote, key_separator, item_separator):
    """The C encoder as `json` makes it for these separators (no indent)."""
    return _json.make_encoder({}, _not_serializable, quote, None, key_separator, item_separator, False, False, True)


class _NotPlain(Exception):
    """A value `_indented` leaves to `json`."""


# The values `_indented` writes: the rest goes to `json`.
_CONTAINERS = (dict, list, tuple)
_PLAIN = (str, int, float, bool, type(None))


def _indented(value, write_plain, indent, key_separator, item_separator, depth):
    """A value as `json` writes it with an indent (in pure Python, as its C
    encoder has none): each element of a non-empty list or object on a line of
    its own, `indent` once more than its container. Objects with other keys
    than texts, and values of other types, raise _NotPlain."""
    kind = type(value)
    if kind in _PLAIN:
        return write_plain(value)
    if kind not in _CONTAINERS:
        raise _NotPlain
    if not value:
        return "{}" if kind is dict else "[]"
    inner = "\n" + indent * (depth + 1)
    if kind is dict:
        if any(type(key) is not str for key in value):
            raise _NotPlain
        items = [write_plain(key) + key_separator +
                 _indented(v, write_plain, indent, key_separator, item_separator, depth + 1)
                 for key, v in value.items()]
        opening, closing = "{", "}"
    else:
        items = [_indented(v, write_plain, indent, key_separator, item_separator, depth + 1) for v in value]
        opening, closing = "[", "]"
    return opening + inner + (item_separator + inner).join(items) + "\n" + indent * depth + closing


def dumps(obj, *, separators=None, ensure_ascii=True, indent=None, **options):
    if _json is not None and not options:
        quote = _json.encode_basestring_ascii if ensure_ascii else _json.encode_basestring
        try:
            if indent is None:
                item_separator, key_separator = separators or (", ", ": ")
                if isinstance(obj, str):
                    return quote(obj)
                return "".join(_encoder(quote, key_separator, item_separator)(obj, 0))
            item_separator, key_separator = separators or (",", ": ")
            plain = _encoder(quote, key_separator, item_separator)
            return _indented(obj, lambda v: "".join(plain(v, 0)),
                             indent if isinstance(indent, str) else " " * indent,
                             key_separator, item_separator, 0)
        except Exception:  # a value JSON cannot hold, or one left to `json`: it says which
            pass
    import json
    return json.dumps(obj, separators=separators, ensure_ascii=ensure_ascii, indent=indent, **options)


def dump(obj, fp, **options):
    fp.write(dumps(obj, **options))
