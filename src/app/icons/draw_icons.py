#!/usr/bin/python3
"""Draws the tray icons: a blue price tag with a heavy dark outline and a round hole (running),
and the tag with two white circular arrows in four turns of 45 degrees (syncing1..4); and the
same tag as a scalable picture, the application's icon (vandrel.svg), which the build renders in
the sizes of the icon theme. The fill and the outline are strong enough to stay visible at 16
pixels on light and dark panels alike.

Run by hand when the pictures change: python3 draw_icons.py (needs python3-pil)."""
import math

SIZE = 256
SCALE = 4  # drawn large, then reduced for smooth edges
FILL = (61, 123, 224, 255)      # #3d7be0
OUTLINE = (22, 58, 122, 255)    # #163a7a
WHITE = (255, 255, 255, 255)
OUTLINE_WIDTH = 22  # inside the tag's edge, of 256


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
    draw.polygon(poly, fill=FILL, outline=OUTLINE, width=int(OUTLINE_WIDTH * s))
    r = 17 * s
    draw.ellipse([hole[0] - r, hole[1] - r, hole[0] + r, hole[1] + r],
                 fill=WHITE, outline=OUTLINE, width=int(8 * s))


def draw_arrows(draw, s, turn):
    cx, cy = SIZE * s / 2 + 18 * s, SIZE * s / 2 + 18 * s
    r, w = 50 * s, int(13 * s)
    for k in range(2):
        start = turn + k * 180 + 20
        end = start + 130
        # White on the tag with a dark rim, so the arrows read on its blue.
        edge = int(6 * s)
        draw.arc([cx - r - edge, cy - r - edge, cx + r + edge, cy + r + edge], start - 4, end,
                 fill=OUTLINE, width=w + 2 * edge)
        draw.arc([cx - r, cy - r, cx + r, cy + r], start, end, fill=WHITE, width=w)
        # Arrow head at the end of each arc, pointing along the turn.
        a = math.radians(end)
        px, py = cx + r * math.cos(a), cy + r * math.sin(a)
        tangent = a + math.pi / 2
        head = 24 * s
        left = (px + head * math.cos(tangent - 2.6), py + head * math.sin(tangent - 2.6))
        right = (px + head * math.cos(tangent + 2.6), py + head * math.sin(tangent + 2.6))
        tip = (px + head * 0.9 * math.cos(tangent), py + head * 0.9 * math.sin(tangent))
        draw.polygon([tip, left, right], fill=WHITE, outline=OUTLINE, width=int(5 * s))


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
    hexa = lambda c: "#{:02x}{:02x}{:02x}".format(*c[:3])
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">
  <clipPath id="tag"><polygon points="{points}"/></clipPath>
  <polygon points="{points}" fill="{hexa(FILL)}" stroke="{hexa(OUTLINE)}" stroke-width="{2 * OUTLINE_WIDTH}" stroke-linejoin="miter" clip-path="url(#tag)"/>
  <circle cx="{hole[0]:.2f}" cy="{hole[1]:.2f}" r="13" fill="#fff" stroke="{hexa(OUTLINE)}" stroke-width="8"/>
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
