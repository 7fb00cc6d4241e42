/*
 * Draws one small rectangle with a given pixel shader and returns the colour of its first pixel.
 * RenderPixel turns Inputs into vertex attributes, draw constants, textures and samplers, runs the
 * lab, and reads the result back as floats. The vertex shader from PassThroughVertexShader only
 * forwards the attributes, so its ATTR order, the order in which RenderPixel appends values and
 * the attribute count must change together.
 */
#include "tests/gpu/translate/PixelHarness.h"

#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/shaders/VertexProgram.h"

namespace pxtest {

// Positions arrive in surface pixels and y is flipped: with surf 2 x 2, (0, 0) becomes (-1, 1) and
// (2, 2) becomes (1, -1). A w of 1 keeps interpolation linear.
std::string PassThroughVertexShader() {
  return gpu::AppendVertexOutputDecl() +
         "struct VIn {\n"
         "    float4 pos : ATTR0;\n"
         "    float4 d0 : ATTR1;\n"
         "    float4 d1 : ATTR2;\n"
         "    float4 b0 : ATTR3;\n"
         "    float4 b1 : ATTR4;\n"
         "    float4 t0 : ATTR5;\n"
         "    float4 t1 : ATTR6;\n"
         "    float4 t2 : ATTR7;\n"
         "    float4 t3 : ATTR8;\n"
         "    float4 fog : ATTR9;\n"
         "};\n"
         "VOut main(VIn i) {\n"
         "    VOut o;\n"
         "    o.pos = float4(i.pos.x * 2 / surf.x - 1, 1 - i.pos.y * 2 / surf.y, 0, 1);\n"
         "    o.d0 = i.d0;\n"
         "    o.d1 = i.d1;\n"
         "    o.b0 = i.b0;\n"
         "    o.b1 = i.b1;\n"
         "    o.tc0 = i.t0;\n"
         "    o.tc1 = i.t1;\n"
         "    o.tc2 = i.t2;\n"
         "    o.tc3 = i.t3;\n"
         "    o.fogamt = i.fog.x;\n"
         "    return o;\n"
         "}\n";
}

bool RenderPixel(lab::ShaderLab& lab, const std::vector<uint32_t>& pixelSpirv, const Inputs& in, Vec4& out,
                 std::string& error, Vec4 clear, lab::TargetFormat format) {
  // Compiled on the first call and kept for later ones, since the text does not depend on the
  // inputs.
  static std::vector<uint32_t> vertexSpirv;
  if (vertexSpirv.empty() && !gpu::CompileHlsl(PassThroughVertexShader(), "main", false, vertexSpirv, &error))
    return false;
  lab::LabDraw draw;
  draw.vertexSpirv = vertexSpirv;
  draw.pixelSpirv = pixelSpirv;
  draw.attributeCount = 10;
  draw.width = draw.height = 2;
  draw.format = format;
  for (int c = 0; c < 4; ++c) draw.clear[c] = clear[c];
  std::vector<float> attributes;
  for (const Vec4* v : {&in.d0, &in.d1, &in.b0, &in.b1, &in.tc[0], &in.tc[1], &in.tc[2], &in.tc[3]})
    attributes.insert(attributes.end(), v->begin(), v->end());
  // Fog is one value but fills a whole float4, like every other attribute, which makes 40 floats
  // per vertex.
  attributes.insert(attributes.end(), {in.fogamt, 0, 0, 0});
  // Corners in surface pixels; the second order turns the face around.
  // Facing is decided in framebuffer coordinates (y down) with
  // counter-clockwise fronts.
  const float front[6][2] = {{0, 0}, {0, 2}, {2, 0}, {2, 0}, {0, 2}, {2, 2}};
  const float back[6][2] = {{0, 0}, {2, 0}, {0, 2}, {2, 0}, {2, 2}, {0, 2}};
  for (const auto& corner : in.backFace ? back : front) {
    draw.vertices.insert(draw.vertices.end(), {corner[0], corner[1], 0, 1});
    draw.vertices.insert(draw.vertices.end(), attributes.begin(), attributes.end());
  }
  auto put = [&draw](uint32_t reg, const Vec4& v) { lab::PutFloat4(draw.drawConstants, reg, v[0], v[1], v[2], v[3]); };
  // Register 0 is the surf that the vertex shader divides by, so its first two values must equal
  // the target's width and height.
  put(0, {2, 2, 1, 0});
  put(2, in.fogcolor);
  put(3, in.misc);
  for (uint32_t k = 0; k < 18; ++k) put(4 + k, in.pc[k]);
  put(22, in.tfactor);
  // Each array has one register per stage: stage 2 uses 25, 29 and 33.
  for (uint32_t k = 0; k < 4; ++k) {
    put(23 + k, in.texsize[k]);
    put(27 + k, in.bumpmat[k]);
    put(31 + k, in.bumplum[k]);
    lab::LabTexture& t = draw.textures[k];
    t.width = t.height = 2;
    draw.samplers[k].clamp = true;
    if (in.depthStage[k]) {
      t.kind = lab::LabTexture::Kind::Depth2D;
      const auto* bytes = reinterpret_cast<const uint8_t*>(in.depths[k].data());
      t.data.assign(bytes, bytes + sizeof(float) * 4);
      draw.samplers[k].compare = true;
      continue;
    }
    t.kind = lab::LabTexture::Kind::Colour2D;
    // Texels are given as R, G, B, A but stored as B, G, R, A, so {10, 20, 30, 40} is written as
    // 30, 20, 10, 40.
    for (const auto& texel : in.texels[k]) t.data.insert(t.data.end(), {texel[2], texel[1], texel[0], texel[3]});
  }
  lab::LabImage image;
  // On failure out keeps its previous value.
  if (!lab.Run(draw, image, error)) return false;
  if (format == lab::TargetFormat::Rgba32Float) {
    out = image.Float4At(0, 0);
  } else {
    const auto bytes = image.Rgba8At(0, 0);
    for (int c = 0; c < 4; ++c) out[c] = bytes[c] / 255.0f;
  }
  return true;
}

}  // namespace pxtest
