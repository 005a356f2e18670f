#!/usr/bin/python3
"""Writes a few synthetic photographs (sky, sun, hills, water) in several formats and
sizes into the folder given, for screenshots and trying the program by hand."""
import math
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

SCENES = [
    # name, size, sky top, sky bottom, hill colour, sun, water
    ("Alps at dawn.jpg", (2400, 1600), (255, 170, 120), (255, 225, 190), (70, 60, 90), True, False),
    ("beach.jpg", (1920, 1280), (70, 150, 230), (190, 225, 250), (230, 205, 150), True, True),
    ("City lights.png", (1280, 720), (15, 20, 60), (70, 60, 120), (25, 25, 35), False, False),
    ("forest.jpg", (1600, 1200), (120, 180, 230), (210, 230, 240), (40, 110, 50), False, False),
    ("harbour.bmp", (800, 600), (90, 130, 190), (200, 215, 235), (90, 95, 100), True, True),
    ("Lake view.gif", (640, 480), (100, 160, 220), (225, 235, 245), (60, 120, 70), True, True),
    ("portrait.jpg", (1200, 1800), (240, 200, 150), (250, 240, 220), (120, 80, 60), True, False),
]


def scene(size, top, bottom, hill, sun, water, seed):
    width, height = size
    image = Image.new("RGB", size)
    draw = ImageDraw.Draw(image)
    for y in range(height):
        t = y / (height - 1)
        draw.line([(0, y), (width, y)], fill=tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)))
    if sun:
        r = height // 10
        cx, cy = int(width * (0.25 + 0.1 * seed % 0.5)), height // 4
        draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(255, 235, 150))
    horizon = int(height * (0.62 if water else 0.55))
    for layer, shade in ((0, 1.0), (1, 0.75)):
        points = [(0, height)]
        for x in range(0, width + 8, 8):
            y = horizon - layer * height // 14 - int(
                height / 9 * math.sin(x / width * (3 + layer) * math.pi + seed)
                + height / 22 * math.sin(x / width * 11 * math.pi + 2 * seed))
            points.append((x, y))
        points.append((width, height))
        draw.polygon(points, fill=tuple(int(c * shade) for c in hill))
    if water:
        draw.rectangle([0, int(height * 0.72), width, height], fill=(40, 100, 160))
        for i in range(0, width, 40):
            y = int(height * 0.72) + (i * 7919 + seed * 31) % max(1, int(height * 0.26))
            draw.line([(i, y), (i + 25, y)], fill=(150, 200, 235), width=max(1, height // 300))
    return image.filter(ImageFilter.GaussianBlur(1))


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "samples")
    folder.mkdir(parents=True, exist_ok=True)
    for seed, (name, size, top, bottom, hill, sun, water) in enumerate(SCENES):
        image = scene(size, top, bottom, hill, sun, water, seed)
        path = folder / name
        if path.suffix == ".gif":
            image.convert("P", palette=Image.ADAPTIVE).save(path)
        elif path.suffix == ".jpg":
            image.save(path, quality=90)
        else:
            image.save(path)


if __name__ == "__main__":
    main()
