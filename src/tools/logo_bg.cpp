#include "tools/logo_bg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace logo_bg {

namespace {

// Median of one channel over the border samples; the sample count (2W + 2H)
// is always even, so it is the mean of the two middle values.
double median(std::vector<int> values)
{
    const size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + half, values.end());
    const int upper = values[half];
    const int lower = *std::max_element(values.begin(), values.begin() + half);
    return (lower + upper) / 2.0;
}

} // namespace

QImage remove_solid_bg(const QImage &image, int tolerance)
{
    QImage out = image.convertToFormat(QImage::Format_RGBA8888);
    const int w = out.width(), h = out.height();
    if (w == 0 || h == 0)
        return out;
    const auto px = [&](int x, int y) { return out.constScanLine(y) + x * 4; };

    // Border sample: top row, bottom row, left column, right column.
    std::vector<int> samples[3];
    const auto sample = [&](int x, int y) {
        const uchar *p = px(x, y);
        for (int c = 0; c < 3; ++c)
            samples[c].push_back(p[c]);
    };
    for (int x = 0; x < w; ++x)
        sample(x, 0);
    for (int x = 0; x < w; ++x)
        sample(x, h - 1);
    for (int y = 0; y < h; ++y)
        sample(0, y);
    for (int y = 0; y < h; ++y)
        sample(w - 1, y);
    const double bg[3] = {median(samples[0]), median(samples[1]), median(samples[2])};

    const size_t n = size_t(w) * size_t(h);
    std::vector<double> dist(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uchar *p = px(x, y);
            const double dr = p[0] - bg[0], dg = p[1] - bg[1], db = p[2] - bg[2];
            dist[size_t(y) * w + x] = std::sqrt(dr * dr + dg * dg + db * db);
        }

    // Background: the near-background pixels 4-connected to a border pixel
    // that is itself near the background colour (flood fill from the border).
    std::vector<uint8_t> background(n, 0);
    std::vector<size_t> stack;
    const auto seed = [&](size_t i) {
        if (!background[i] && dist[i] <= tolerance) {
            background[i] = 1;
            stack.push_back(i);
        }
    };
    for (int x = 0; x < w; ++x) {
        seed(size_t(x));
        seed(size_t(h - 1) * w + x);
    }
    for (int y = 0; y < h; ++y) {
        seed(size_t(y) * w);
        seed(size_t(y) * w + w - 1);
    }
    if (stack.empty())
        return out;
    while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        const int x = int(i % w), y = int(i / w);
        if (x > 0)
            seed(i - 1);
        if (x + 1 < w)
            seed(i + 1);
        if (y > 0)
            seed(i - w);
        if (y + 1 < h)
            seed(i + w);
    }

    // Edge band: two passes of growing the background by its 4 neighbours.
    std::vector<uint8_t> grown = background;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> next = grown;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * w + x;
                if (grown[i])
                    continue;
                if ((x > 0 && grown[i - 1]) || (x + 1 < w && grown[i + 1]) || (y > 0 && grown[i - w])
                    || (y + 1 < h && grown[i + w]))
                    next[i] = 1;
            }
        grown.swap(next);
    }

    const double divisor = std::max(tolerance, 1);
    for (int y = 0; y < h; ++y) {
        uchar *row = out.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            uchar &alpha = row[x * 4 + 3];
            if (background[i]) {
                alpha = 0;
            } else if (grown[i]) {
                const double factor = std::clamp((dist[i] - tolerance) / divisor, 0.0, 1.0);
                alpha = uchar(int(alpha * factor));
            }
        }
    }
    return out;
}

} // namespace logo_bg
