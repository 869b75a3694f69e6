"""A small line plotter that writes PNG files with the standard library
only (zlib and struct), for scripts/bench: lines with markers over a
logarithmic x axis, tick labels, a title and a legend, in a 5x7 pixel font.
"""

import math
import struct
import zlib

# 5x7 glyphs, rows from the top, '#' set.
_GLYPHS = {
    ' ': '...../...../...../...../...../...../.....',
    '!': '..#../..#../..#../..#../..#../...../..#..',
    '%': '##.../##..#/...#./..#../.#.../#..##/...##',
    '(': '...#./..#../.#.../.#.../.#.../..#../...#.',
    ')': '.#.../..#../...#./...#./...#./..#../.#...',
    '*': '...../..#../#.#.#/.###./#.#.#/..#../.....',
    '+': '...../..#../..#../#####/..#../..#../.....',
    ',': '...../...../...../...../..##./..#../.#...',
    '-': '...../...../...../#####/...../...../.....',
    '.': '...../...../...../...../...../.##../.##..',
    '/': '...../....#/...#./..#../.#.../#..../.....',
    ':': '...../.##../.##../...../.##../.##../.....',
    '=': '...../...../#####/...../#####/...../.....',
    '<': '...#./..#../.#.../#..../.#.../..#../...#.',
    '>': '.#.../..#../...#./....#/...#./..#../.#...',
    '0': '.###./#...#/#..##/#.#.#/##..#/#...#/.###.',
    '1': '..#../.##../..#../..#../..#../..#../.###.',
    '2': '.###./#...#/....#/...#./..#../.#.../#####',
    '3': '#####/...#./..#../...#./....#/#...#/.###.',
    '4': '...#./..##./.#.#./#..#./#####/...#./...#.',
    '5': '#####/#..../####./....#/....#/#...#/.###.',
    '6': '..##./.#.../#..../####./#...#/#...#/.###.',
    '7': '#####/....#/...#./..#../.#.../.#.../.#...',
    '8': '.###./#...#/#...#/.###./#...#/#...#/.###.',
    '9': '.###./#...#/#...#/.####/....#/...#./.##..',
    'A': '.###./#...#/#...#/#####/#...#/#...#/#...#',
    'B': '####./#...#/#...#/####./#...#/#...#/####.',
    'C': '.###./#...#/#..../#..../#..../#...#/.###.',
    'D': '###../#..#./#...#/#...#/#...#/#..#./###..',
    'E': '#####/#..../#..../####./#..../#..../#####',
    'F': '#####/#..../#..../####./#..../#..../#....',
    'G': '.###./#...#/#..../#.###/#...#/#...#/.####',
    'H': '#...#/#...#/#...#/#####/#...#/#...#/#...#',
    'I': '.###./..#../..#../..#../..#../..#../.###.',
    'J': '..###/...#./...#./...#./...#./#..#./.##..',
    'K': '#...#/#..#./#.#../##.../#.#../#..#./#...#',
    'L': '#..../#..../#..../#..../#..../#..../#####',
    'M': '#...#/##.##/#.#.#/#.#.#/#...#/#...#/#...#',
    'N': '#...#/#...#/##..#/#.#.#/#..##/#...#/#...#',
    'O': '.###./#...#/#...#/#...#/#...#/#...#/.###.',
    'P': '####./#...#/#...#/####./#..../#..../#....',
    'Q': '.###./#...#/#...#/#...#/#.#.#/#..#./.##.#',
    'R': '####./#...#/#...#/####./#.#../#..#./#...#',
    'S': '.####/#..../#..../.###./....#/....#/####.',
    'T': '#####/..#../..#../..#../..#../..#../..#..',
    'U': '#...#/#...#/#...#/#...#/#...#/#...#/.###.',
    'V': '#...#/#...#/#...#/#...#/#...#/.#.#./..#..',
    'W': '#...#/#...#/#...#/#.#.#/#.#.#/#.#.#/.#.#.',
    'X': '#...#/#...#/.#.#./..#../.#.#./#...#/#...#',
    'Y': '#...#/#...#/#...#/.#.#./..#../..#../..#..',
    'Z': '#####/....#/...#./..#../.#.../#..../#####',
    'a': '...../...../.###./....#/.####/#...#/.####',
    'b': '#..../#..../#.##./##..#/#...#/#...#/####.',
    'c': '...../...../.###./#..../#..../#...#/.###.',
    'd': '....#/....#/.##.#/#..##/#...#/#...#/.####',
    'e': '...../...../.###./#...#/#####/#..../.###.',
    'f': '..##./.#..#/.#.../###../.#.../.#.../.#...',
    'g': '...../.####/#...#/#...#/.####/....#/.###.',
    'h': '#..../#..../#.##./##..#/#...#/#...#/#...#',
    'i': '..#../...../.##../..#../..#../..#../.###.',
    'j': '...#./...../..##./...#./...#./#..#./.##..',
    'k': '#..../#..../#..#./#.#../##.../#.#../#..#.',
    'l': '.##../..#../..#../..#../..#../..#../.###.',
    'm': '...../...../##.#./#.#.#/#.#.#/#...#/#...#',
    'n': '...../...../#.##./##..#/#...#/#...#/#...#',
    'o': '...../...../.###./#...#/#...#/#...#/.###.',
    'p': '...../...../####./#...#/####./#..../#....',
    'q': '...../...../.##.#/#..##/.####/....#/....#',
    'r': '...../...../#.##./##..#/#..../#..../#....',
    's': '...../...../.###./#..../.###./....#/####.',
    't': '.#.../.#.../###../.#.../.#.../.#..#/..##.',
    'u': '...../...../#...#/#...#/#...#/#..##/.##.#',
    'v': '...../...../#...#/#...#/#...#/.#.#./..#..',
    'w': '...../...../#...#/#...#/#.#.#/#.#.#/.#.#.',
    'x': '...../...../#...#/.#.#./..#../.#.#./#...#',
    'y': '...../...../#...#/#...#/.####/....#/.###.',
    'z': '...../...../#####/...#./..#../.#.../#####',
}

_FONT = {c: [row for row in g.split('/')] for c, g in _GLYPHS.items()}


class Canvas:
    def __init__(self, width, height, background=(255, 255, 255)):
        self.width = width
        self.height = height
        self.pixels = bytearray(bytes(background) * (width * height))

    def set(self, x, y, color):
        if 0 <= x < self.width and 0 <= y < self.height:
            i = (y * self.width + x) * 3
            self.pixels[i:i + 3] = bytes(color)

    def fill(self, x0, y0, x1, y1, color):
        for y in range(max(0, y0), min(self.height, y1 + 1)):
            for x in range(max(0, x0), min(self.width, x1 + 1)):
                self.set(x, y, color)

    def line(self, x0, y0, x1, y1, color, width=1, dash=0):
        """A straight line; with `dash`, drawn `dash` pixels on, `dash` off."""
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        half = width // 2
        for s in range(steps + 1):
            if dash and (s // dash) % 2 == 1:
                continue
            x = round(x0 + (x1 - x0) * s / steps)
            y = round(y0 + (y1 - y0) * s / steps)
            self.fill(x - half, y - half, x - half + width - 1, y - half + width - 1, color)

    def text(self, x, y, text, color=(0, 0, 0), scale=1):
        """Writes `text` with its top left corner at (x, y)."""
        for ch in text:
            glyph = _FONT.get(ch, _FONT[' '])
            for row, bits in enumerate(glyph):
                for col, bit in enumerate(bits):
                    if bit == '#':
                        self.fill(x + col * scale, y + row * scale,
                                  x + col * scale + scale - 1, y + row * scale + scale - 1, color)
            x += 6 * scale

    @staticmethod
    def text_width(text, scale=1):
        return len(text) * 6 * scale

    def png(self):
        raw = b''.join(b'\x00' + bytes(self.pixels[y * self.width * 3:(y + 1) * self.width * 3])
                       for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack('>IIBBBBB', self.width, self.height, 8, 2, 0, 0, 0)
        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) +
                chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def _nice_step(span, ticks):
    raw = span / max(ticks, 1)
    magnitude = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    for factor in (1, 2, 2.5, 5, 10):
        if raw <= factor * magnitude:
            return factor * magnitude
    return 10 * magnitude


def _label(value):
    if value >= 1000 and value % 1000 == 0:
        return f'{int(value):,}'
    if value == int(value):
        return str(int(value))
    return f'{value:g}'


def line_plot(path, title, x_label, y_label, series, x_ticks, width=900, height=560):
    """Writes a PNG plot to `path`.

    series: list of dicts with 'label', 'points' [(x, y), ...], 'color'
    (r, g, b) and optionally 'dash' (pixels). The x axis is logarithmic
    with ticks at `x_ticks`; the y axis is linear from 0.
    """
    canvas = Canvas(width, height)
    black, grey = (0, 0, 0), (215, 215, 215)
    left, right, top, bottom = 70, 230, 60, 60
    plot_w, plot_h = width - left - right, height - top - bottom

    xs = [x for s in series for x, _ in s['points']] + list(x_ticks)
    ys = [y for s in series for _, y in s['points']]
    x_min, x_max = math.log10(min(xs)), math.log10(max(xs))
    if x_max == x_min:
        x_max = x_min + 1
    x_pad = (x_max - x_min) * 0.05
    x_min, x_max = x_min - x_pad, x_max + x_pad
    step = _nice_step(max(ys) * 1.1 if ys else 1, 6)
    y_max = step * math.ceil((max(ys) * 1.1 if ys else 1) / step)

    def px(x):
        return left + round((math.log10(x) - x_min) / (x_max - x_min) * plot_w)

    def py(y):
        return top + plot_h - round(y / y_max * plot_h)

    # Grid and axes.
    y = 0.0
    while y <= y_max + step / 2:
        canvas.line(left, py(y), left + plot_w, py(y), grey)
        label = _label(round(y, 6))
        canvas.text(left - 8 - Canvas.text_width(label), py(y) - 3, label)
        y += step
    for x in x_ticks:
        canvas.line(px(x), top, px(x), top + plot_h, grey)
        label = _label(x)
        canvas.text(px(x) - Canvas.text_width(label) // 2, top + plot_h + 8, label)
    canvas.line(left, top, left, top + plot_h, black)
    canvas.line(left, top + plot_h, left + plot_w, top + plot_h, black)

    canvas.text(max(8, (width - Canvas.text_width(title, 2)) // 2), 12, title, scale=2)
    canvas.text(left + (plot_w - Canvas.text_width(x_label)) // 2, top + plot_h + 28, x_label)
    canvas.text(8, top - 18, y_label)

    # Lines, markers, legend.
    legend_y = top + 10
    for s in series:
        points = sorted(s['points'])
        color, dash = s['color'], s.get('dash', 0)
        for (xa, ya), (xb, yb) in zip(points, points[1:]):
            canvas.line(px(xa), py(ya), px(xb), py(yb), color, width=2, dash=dash)
        for x, y in points:
            canvas.fill(px(x) - 3, py(y) - 3, px(x) + 3, py(y) + 3, color)
        lx = left + plot_w + 16
        canvas.line(lx, legend_y + 3, lx + 24, legend_y + 3, color, width=2, dash=dash)
        canvas.text(lx + 30, legend_y, s['label'])
        legend_y += 16

    with open(path, 'wb') as out:
        out.write(canvas.png())
