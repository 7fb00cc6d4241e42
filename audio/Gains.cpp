/*
 * Works out the four factors the mixer multiplies a voice's samples by. ComputeGains settles whose
 * bins apply, takes the loudest bin per side for the first two channels, then either has the
 * pre-calculated levels folded in or lets Apply3D scale the result in place. Nothing is cached, so
 * a changed voice or listener is heard from the next render.
 */
#include "audio/Gains.h"

#include <algorithm>
#include <cmath>

namespace dsound {
namespace {

constexpr float kCentreBinScale = 0.707f;

struct Vec3 {
  float x, y, z;
};
Vec3 Cross(const float a[3], const float b[3]) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

float Sanitize(float gain) { return std::isfinite(gain) && gain > 0 ? gain : 0.0f; }

// Distance attenuation and pan of a 3D voice, applied to the four gains.
void Apply3D(const Voice& v, Gains& g) {
  const Listener& listener = GetListener();
  const bool headRelative = v.mode3D == 1;
  const Vec3 r = {v.position3D[0] - (headRelative ? 0 : listener.position[0]),
                  v.position3D[1] - (headRelative ? 0 : listener.position[1]),
                  v.position3D[2] - (headRelative ? 0 : listener.position[2])};
  const float d = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
  const float minimum = v.minimumDistance, maximum = v.maximumDistance;
  float a = 1.0f;
  if (d > minimum) {
    const size_t n = v.rolloffCurve.size();
    if (n == 0) {
      a = minimum / std::min(maximum, d);
    } else if (maximum > minimum) {
      // The curve's n points are evenly spaced up to the maximum, with an implied 1.0 at the
      // minimum. Distances 1 to 5, curve {0.5, 0.1}, d = 4: x = 1.5, i = 1, a = 0.5 + 0.5 * (0.1 -
      // 0.5) = 0.3.
      const float x = (std::min(maximum, d) - minimum) / (maximum - minimum) * float(n);
      const size_t i = std::min(n - 1, size_t(std::max(0.0f, std::floor(x))));
      const float previous = i == 0 ? 1.0f : v.rolloffCurve[i - 1];
      a = (x - float(i)) * (v.rolloffCurve[i] - previous) + previous;
    }
  }
  // A negative distance or curve point must not turn the voice's phase over.
  if (!(a >= 0)) a = 0;
  float p = 0;
  if (d > 0.001f) {
    // The default listener gives (1, 0, 0), so +x is right.
    const Vec3 right = Cross(listener.top, listener.front);
    p = (headRelative ? r.x : r.x * right.x + r.y * right.y + r.z * right.z) / d;
  }
  // Listener vectors are the title's and need not be unit length: keep the
  // pan a pan.
  p = std::isfinite(p) ? std::clamp(p, -1.0f, 1.0f) : 0.0f;
  // Only the far side drops: p = 0.6 gives right a, left 0.4 * a.
  const float right = std::min(1 + p, 1.0f) * a, left = std::min(1 - p, 1.0f) * a;
  g.r0 *= right;
  g.r1 *= right;
  g.l0 *= left;
  g.l1 *= left;
}

}  // namespace

Gains ComputeGains(const Voice& v) {
  const Voice* s = &v;
  // Only the bins, their volumes and one extra volume factor come from the submix voice; an
  // unknown one falls back to the voice itself.
  if (v.outputVoice) {
    auto it = VoiceMap().find(v.outputVoice);
    if (it != VoiceMap().end()) s = &it->second;
  }
  static constexpr uint8_t kDefaultBins[2] = {0, 1};
  const uint8_t* bins = s->binCount ? s->bins : kDefaultBins;
  const unsigned count = s->binCount ? s->binCount : 2;
  bool routing = false;
  // With no bin that picks a side, each listed bin feeds both sides; otherwise bins 3 and 10 up
  // are skipped.
  for (unsigned k = 0; k < count; ++k) routing = routing || (bins[k] < 10 && bins[k] != 3);

  const bool precalc = v.precalc3D != 0;
  const float A = precalc ? DbToGain(v.precalc3DValues[0]) : 1.0f;
  const float B = precalc ? DbToGain(v.precalc3DValues[1]) : 1.0f;
  const float E = precalc ? DbToGain(v.precalc3DValues[4]) : 1.0f;
  const float F = precalc ? DbToGain(v.precalc3DValues[5]) : 1.0f;
  const float submix = s != &v ? s->volume : 1.0f;
  auto binGain = [&](uint8_t b) {
    float gain = DbToGain(s->binVolumes[b & 31]) * v.volume * v.headroom * submix * (b == 2 ? kCentreBinScale : 1.0f);
    if (precalc) {
      gain *= A * B;
      if (b == 2) gain *= F;
      if (b == 8 || b == 9) gain = 0;
      if (b == 6 || b == 7) gain *= E;
    }
    return gain;
  };

  const unsigned channels = v.channels;
  const unsigned stride = channels < 2 ? 1 : 2;
  // Stereo with 4 bins gives h = 4: channel 0 takes slots 0 and 2, channel 1 slots 1 and 3. Six
  // channels with 6 bins use only the first two slots.
  unsigned h = count / ((channels + 1) / 2);
  if (h < 3) h = 2;
  auto sides = [&](unsigned first, float& left, float& right) {
    for (unsigned k = first; k < count && k < h; k += stride) {
      const uint8_t b = bins[k];
      if (routing && (b == 3 || b >= 10)) continue;
      const float gain = binGain(b);
      const bool toLeft = !routing || b == 2 || b % 2 == 0;
      const bool toRight = !routing || b == 2 || b % 2 == 1;
      // A side takes its loudest bin; bins are not summed.
      if (toLeft) left = std::max(left, gain);
      if (toRight) right = std::max(right, gain);
    }
  };
  Gains g;
  sides(0, g.l0, g.r0);
  // Mono leaves these at 0, because the mixer copies channel 0 into channel 1 and would count it
  // twice.
  if (channels >= 2 && count >= 2) sides(1, g.l1, g.r1);
  if (!precalc && v.is3D && v.mode3D != 2) Apply3D(v, g);
  // One non-finite gain would make Mix silence the whole summed sample, other voices included.
  g.l0 = Sanitize(g.l0);
  g.r0 = Sanitize(g.r0);
  g.l1 = Sanitize(g.l1);
  g.r1 = Sanitize(g.r1);
  return g;
}

}  // namespace dsound
