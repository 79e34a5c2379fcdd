#!/usr/bin/python3
"""Draws the tray icons: a white price tag with a grey outline and a round hole (running), and
the tag with two black circular arrows in four turns of 45 degrees (syncing1..4); and the same
tag as a scalable picture, the application's icon (vandrel.svg), which the build renders in the
sizes of the icon theme.

Run by hand when the pictures change: python3 draw_icons.py (needs python3-pil)."""
import math

SIZE = 256
SCALE = 4  # drawn large, then reduced for smooth edges


def tag_polygon(s):
    # A tag lying diagonally: square body with a pointed end towards the upper left.
    c = SIZE * s / 2
    half_w, half_l, tip = 62 * s, 70 * s, 52 * s
    pts = [(-half_l - tip, 0), (-half_l, -half_w), (half_l, -half_w), (half_l, half_w),
           (-half_l, half_w)]
    a = math.radians(45)
    return [(c + x * math.cos(a) - y * math.sin(a) + 8 * s, c + x * math.sin(a) + y * math.cos(a) + 8 * s)
            for x, y in pts], (c - 76 * s * math.cos(a) + 8 * s, c - 76 * s * math.sin(a) + 8 * s)


def draw_tag(draw, s):
    poly, hole = tag_polygon(s)
    draw.polygon(poly, fill=(255, 255, 255, 255), outline=(110, 110, 110, 255), width=int(12 * s))
    r = 14 * s
    draw.ellipse([hole[0] - r, hole[1] - r, hole[0] + r, hole[1] + r],
                 fill=(0, 0, 0, 0), outline=(110, 110, 110, 255), width=int(8 * s))


def draw_arrows(draw, s, turn):
    cx, cy = SIZE * s / 2 + 18 * s, SIZE * s / 2 + 18 * s
    r, w = 50 * s, int(13 * s)
    for k in range(2):
        start = turn + k * 180 + 20
        end = start + 130
        draw.arc([cx - r, cy - r, cx + r, cy + r], start, end, fill=(0, 0, 0, 255), width=w)
        # Arrow head at the end of each arc, pointing along the turn.
        a = math.radians(end)
        px, py = cx + r * math.cos(a), cy + r * math.sin(a)
        tangent = a + math.pi / 2
        head = 24 * s
        left = (px + head * math.cos(tangent - 2.6), py + head * math.sin(tangent - 2.6))
        right = (px + head * math.cos(tangent + 2.6), py + head * math.sin(tangent + 2.6))
        tip = (px + head * 0.9 * math.cos(tangent), py + head * 0.9 * math.sin(tangent))
        draw.polygon([tip, left, right], fill=(0, 0, 0, 255))


def icon(turn=None):
    from PIL import Image, ImageDraw
    img = Image.new("RGBA", (SIZE * SCALE, SIZE * SCALE), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw_tag(draw, SCALE)
    if turn is not None:
        draw_arrows(draw, SCALE, turn)
    return img.resize((SIZE, SIZE), Image.LANCZOS)


def svg():
    """The running icon's tag as SVG. The outline lies inside the tag's edge, as drawn above."""
    poly, hole = tag_polygon(1)
    points = " ".join(f"{x:.2f},{y:.2f}" for x, y in poly)
    grey = "#6e6e6e"
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">
  <clipPath id="tag"><polygon points="{points}"/></clipPath>
  <mask id="hole"><rect width="{SIZE}" height="{SIZE}" fill="#fff"/><circle cx="{hole[0]:.2f}" cy="{hole[1]:.2f}" r="6" fill="#000"/></mask>
  <g mask="url(#hole)">
    <polygon points="{points}" fill="#fff" stroke="{grey}" stroke-width="24" stroke-linejoin="miter" clip-path="url(#tag)"/>
    <circle cx="{hole[0]:.2f}" cy="{hole[1]:.2f}" r="10" fill="none" stroke="{grey}" stroke-width="8"/>
  </g>
</svg>
"""


def write_svg():
    with open("vandrel.svg", "w") as out:
        out.write(svg())


if __name__ == "__main__":
    write_svg()
    icon().save("running.png", optimize=True)
    for i in range(4):
        icon(i * 45).save(f"syncing{i + 1}.png", optimize=True)
