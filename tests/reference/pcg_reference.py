"""Reference values for the timelines' random generator, computed with Python integers.

The native tests (tests/native/timeline/test_pcg.cpp) compare the C++ generator with the numbers
this script prints. It is written from the generator's definition, independently of the C++ code:

- state: 128 bits; seeding reads 16 bytes as a little-endian number and sets the lowest bit;
- step: state = state * 0x2360ed051fc65da44385df649fccf645 mod 2**128;
- output (after the step): (high XOR low) rotated right by (high >> 58), 64 bits;
- a 32-bit draw is the low half of an output;
- uniform index in [0, n): zone = ((n << leading_zeros_32(n)) - 1) mod 2**32; draw v until the low
  32 bits of v * n are <= zone; the index is the high 32 bits of that product.

Check against the published PCG test values: with the state 42, the first outputs of the 128-bit
MCG with XSL-RR output are 0x63b4a3a813ce700a, 0x382954200617ab24, 0xa7fd85ae3fe950ce, ... (the
PCG C library's own test suite); `main` prints them first.

Run: python3 tests/reference/pcg_reference.py
"""

MULTIPLIER = 0x2360ED051FC65DA44385DF649FCCF645
MASK128 = (1 << 128) - 1
MASK64 = (1 << 64) - 1
MASK32 = (1 << 32) - 1


class Pcg:
    def __init__(self, seed_bytes: bytes):
        assert len(seed_bytes) == 16
        self.state = int.from_bytes(seed_bytes, "little") | 1

    def next_u64(self) -> int:
        self.state = (self.state * MULTIPLIER) & MASK128
        high, low = self.state >> 64, self.state & MASK64
        value, rot = high ^ low, high >> 58
        return ((value >> rot) | (value << (64 - rot))) & MASK64

    def next_u32(self) -> int:
        return self.next_u64() & MASK32

    def uniform_index(self, n: int) -> int:
        leading_zeros = 32 - n.bit_length()
        zone = ((n << leading_zeros) - 1) & MASK32
        while True:
            product = self.next_u32() * n
            if product & MASK32 <= zone:
                return product >> 32


def main() -> None:
    seeds = {"state 42": (42).to_bytes(16, "little"), "counting": bytes(range(16)), "zero": bytes(16)}
    for name, seed in seeds.items():
        rng = Pcg(seed)
        print(name, "u64:", ", ".join(f"0x{rng.next_u64():016x}ull" for _ in range(6)))
    for n in (1, 2, 3, 7, 1000, 0x80000001, 0xFFFFFFFF):
        rng = Pcg(bytes(range(16)))
        print(f"counting uniform_index({n}):", ", ".join(str(rng.uniform_index(n)) for _ in range(6)))


if __name__ == "__main__":
    main()
