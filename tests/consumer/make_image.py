"""Writes a device image file for the consumer hosts: a DataPage whose 256
records all carry channel 0 (gate 255), the digit 5 (770 Hz + 1336 Hz, peak 50
each) in its first 40 SampleBlocks and silence after, and a StatusPage that
begins with "PavrinoConsumer!". Ten DTMF windows of 4 blocks hold the digit,
the eleventh releases it: a poll reports ".02510".
    make_image.py IMAGE
"""
import math
import sys

DATA_PAGE_OFFSET = 10240
STATUS_PAGE_OFFSET = 64512
IMAGE_BYTES = 40960 + 2048 * 512  # through the last VolumeCommand sector
BLOCK_SAMPLES = 62


def sample(n):
    if n >= 40 * BLOCK_SAMPLES:
        return 128
    x = 50 * math.sin(2 * math.pi * 770 * n / 16000) + 50 * math.sin(2 * math.pi * 1336 * n / 16000)
    return max(0, min(255, int(math.floor(128 + x + 0.5))))


image = bytearray(IMAGE_BYTES)
for record in range(256):
    at = DATA_PAGE_OFFSET + record * 64
    image[at] = 0      # channel
    image[at + 1] = 255  # gate: the block carries signal
    image[at + 2:at + 64] = bytes(sample(record * BLOCK_SAMPLES + i) for i in range(BLOCK_SAMPLES))
image[STATUS_PAGE_OFFSET:STATUS_PAGE_OFFSET + 16] = b"PavrinoConsumer!"
with open(sys.argv[1], "wb") as f:
    f.write(image)
