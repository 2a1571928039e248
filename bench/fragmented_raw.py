# A raw image of 4 KiB blocks in short runs (1 to 8 blocks) of random data,
# fills of 0x00, 0xFF and a 4-byte pattern, and holes: what img2simg with a
# 4 KiB block turns into a sparse image of some 200 000 small chunks.
#   python3 bench/fragmented_raw.py FILE MIB SEED
import os, random, sys
path, mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
blocks = mib * 256
pattern = bytes.fromhex("deadbeef") * 1024
ff = b"\xff" * 4096
zero = b"\x00" * 4096
with open(path, "wb") as f:
    f.truncate(blocks * 4096)
    b = 0
    while b < blocks:
        kind = rng.randrange(5)
        run = min(blocks - b, rng.choice((1, 1, 1, 2, 3, 8)))
        if kind == 0:
            f.seek(b * 4096); f.write(rng.randbytes(run * 4096))
        elif kind == 1:
            f.seek(b * 4096); f.write(zero * run)
        elif kind == 2:
            f.seek(b * 4096); f.write(ff * run)
        elif kind == 3:
            f.seek(b * 4096); f.write(pattern * run)
        # kind 4: a hole
        b += run
