"""Random ids for the scripted fakes, drawn as `uuid` and `random` draw them
but without their imports (`uuid` imports `platform`, `re` and `enum`,
`random` a dozen modules): a large part of a fake's start. Not a command line."""

import os

import _random


def uuid4():
    """The text of a random UUID, as str(uuid.uuid4()) gives it."""
    return uuid4_of(os.urandom(16))


def uuid4_of(data):
    """The text of the version 4 UUID made of 16 bytes, as
    str(uuid.UUID(bytes=data, version=4)) gives it."""
    n = int.from_bytes(data, "big")
    n = (n & ~(0xc000 << 48)) | (0x8000 << 48)  # the variant of RFC 4122
    n = (n & ~(0xf000 << 64)) | (4 << 76)  # version 4
    h = "%032x" % n
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


# Seeded from os.urandom, as `random`'s own generator is.
_GENERATOR = _random.Random()


def randrange(n):
    """A whole number from 0 to n - 1 (n > 0), drawn as random.randrange(n) draws it."""
    bits = n.bit_length()
    r = _GENERATOR.getrandbits(bits)
    while r >= n:
        r = _GENERATOR.getrandbits(bits)
    return r


def choice(seq):
    """An element of a sequence, drawn as random.choice draws it."""
    return seq[randrange(len(seq))]
