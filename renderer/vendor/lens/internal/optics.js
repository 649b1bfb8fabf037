// Glass materials and the shader that draws them: a rounded-rectangle lens that bends the
// backdrop towards its rim, a white wash, a thin rim light and a soft drop shadow.

export const MATERIALS = Object.freeze({
  thick: Object.freeze({ refraction: 0.55, thickness: 16, tintAlpha: 0.9 }),
  thin: Object.freeze({ refraction: 0.25, thickness: 8, tintAlpha: 0.8 })
});

export const VERTEX_SHADER = `#version 300 es
in vec2 aCorner;
uniform vec4 uArea;    // x, y, width, height in device pixels, y from the bottom
uniform vec2 uCanvas;
void main() {
  vec2 p = uArea.xy + aCorner * uArea.zw;
  gl_Position = vec4(p / uCanvas * 2.0 - 1.0, 0.0, 1.0);
}`;

export const FRAGMENT_SHADER = `#version 300 es
precision highp float;
uniform vec4 uRect;      // control rectangle, device pixels, y from the bottom
uniform float uRadius;
uniform vec4 uClip;      // visible rectangle of the control
uniform vec4 uLook;      // rim light, shadow strength, white wash, press
uniform vec4 uTint;      // premultiplied colour laid over the glass
uniform vec4 uFade;      // band bottom, band top, bottom fade, top fade (0 = none)
uniform vec2 uCanvas;
uniform float uScale;    // device pixels per CSS pixel
uniform float uRefraction;
uniform float uThickness;
uniform float uBackdrop; // 1 when the canvas is opaque behind the glass
uniform sampler2D uArt;
out vec4 outColor;

float box(vec2 p, vec2 half_, float r) {
  vec2 q = abs(p) - half_ + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

void main() {
  vec2 frag = gl_FragCoord.xy;
  if (frag.x < uClip.x || frag.y < uClip.y || frag.x > uClip.x + uClip.z || frag.y > uClip.y + uClip.w) discard;
  float shrink = 1.0 - 0.03 * uLook.w;
  vec2 centre = uRect.xy + uRect.zw * 0.5;
  vec2 half_ = uRect.zw * 0.5 * shrink;
  float r = min(uRadius * shrink, min(half_.x, half_.y));
  vec2 p = frag - centre;
  float d = box(p, half_, r);
  float aa = 0.75;
  float inside = 1.0 - smoothstep(-aa, aa, d);

  // Shadow below the lens.
  float ds = box(p + vec2(0.0, 2.0 * uScale), half_, r);
  float shadow = uLook.y * 0.22 * exp(-max(ds, 0.0) / (6.0 * uScale)) * (1.0 - inside);

  // Refraction: sample the artwork pulled in from the rim.
  float e = max(-d, 0.0);
  float thick = uThickness * uScale;
  float bend = uRefraction * pow(1.0 - clamp(e / thick, 0.0, 1.0), 2.0);
  vec2 grad = vec2(box(p + vec2(1.0, 0.0), half_, r) - box(p - vec2(1.0, 0.0), half_, r),
                   box(p + vec2(0.0, 1.0), half_, r) - box(p - vec2(0.0, 1.0), half_, r));
  vec2 n = length(grad) > 0.0 ? normalize(grad) : vec2(0.0);
  vec2 uv = (frag + n * bend * thick) / uCanvas;
  vec3 art = texture(uArt, clamp(uv, vec2(0.0), vec2(1.0))).rgb;
  vec3 glass = mix(art, vec3(1.0), uLook.z);
  float top = clamp((p.y + half_.y) / max(uRect.w, 1.0), 0.0, 1.0);
  glass += vec3(0.06) * top;
  float rim = uLook.x * (1.0 - smoothstep(0.0, 1.6 * uScale, e)) * inside;
  glass = mix(glass, vec3(1.0), clamp(rim, 0.0, 1.0));
  glass = glass * (1.0 - uTint.a) + uTint.rgb;

  float fade = 1.0;
  if (uFade.z > 0.0) fade *= smoothstep(uFade.x, uFade.x + uFade.z, frag.y);
  if (uFade.w > 0.0) fade *= 1.0 - smoothstep(uFade.y - uFade.w, uFade.y, frag.y);
  float alpha = inside * fade;
  vec4 lens = vec4(glass * alpha, alpha);
  vec4 under = vec4(0.0, 0.0, 0.0, shadow * fade);
  outColor = lens + under * (1.0 - lens.a);
}`;

export const BACKDROP_SHADER = `#version 300 es
precision highp float;
uniform sampler2D uArt;
uniform vec2 uCanvas;
out vec4 outColor;
void main() { outColor = vec4(texture(uArt, gl_FragCoord.xy / uCanvas).rgb, 1.0); }`;
