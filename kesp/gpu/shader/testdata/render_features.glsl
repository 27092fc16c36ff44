#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(std140, set = 0, binding = 0) uniform Uniforms
{
    mat3x2 u0;
    mat4 u1;
    float u2;
    float u3;
} uniforms;

#ifdef KESP_VERTEX
layout(location = 0) in vec2 attr0;
layout(location = 1) in vec4 attr1;
layout(location = 2) in uint attr2;
layout(location = 0) out vec4 vary0;
layout(location = 1) noperspective out vec2 vary1;
layout(location = 2) flat out vec4 vary2;
layout(location = 3) centroid out vec2 vary3;
layout(location = 4) noperspective sample out float vary4;
layout(location = 5) flat out uint vary5;

void main()
{
    vec4 t0 = (uniforms.u1 * vec4(attr0, (float(uint(gl_VertexIndex)) * 0.0), 1.0));
    gl_Position = t0;
    vary0 = attr1;
    vary1 = attr0;
    vary2 = t0;
    vary3 = (t0).xy;
    vary4 = (t0).z;
    vary5 = attr2;
}
#endif

#ifdef KESP_FRAGMENT
layout(location = 0) in vec4 vary0;
layout(location = 1) noperspective in vec2 vary1;
layout(location = 2) flat in vec4 vary2;
layout(location = 3) centroid in vec2 vary3;
layout(location = 4) noperspective sample in float vary4;
layout(location = 5) flat in uint vary5;
layout(location = 0) out vec4 fragColor;

vec4 fn_scale(vec4 v0, float v1)
{
    return (v0 * v1);
}

void main()
{
    float a0[4] = {0.25, 0.5, 0.75, 1.0};
    vec2 t0 = (uniforms.u0 * vec3(vary1, 1.0));
    uint t1 = (vary5 % 4u);
    vec4 t2 = ((fn_scale((((uniforms.u3 > 0.5) && (all(lessThan(t0, vec2(2.0, 2.0))) || any(not(greaterThanEqual(vary3, t0))))) ? vary0 : vary2), (a0[t1] * float((float16_t(uniforms.u2) * 2.0hf)))) + ((uniforms.u1)[t1] * 0.0)) + vec4(vary4, 0.0, 0.0, 0.0));
    vec4 t3 = (gl_FrontFacing ? t2 : (t2 * 0.5));
    if ((t3).w < 0.5)
        discard;
    fragColor = t3;
    gl_FragDepth = (gl_FragCoord).z;
}
#endif
