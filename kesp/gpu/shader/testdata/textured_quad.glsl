#version 450

layout(std140, set = 0, binding = 0) uniform Uniforms
{
    vec4 u0;
} uniforms;

layout(set = 0, binding = 8) uniform sampler2D texture0;

#ifdef KESP_VERTEX
layout(location = 0) in vec2 attr0;
layout(location = 1) in vec2 attr1;
layout(location = 0) out vec2 vary0;

void main()
{
    gl_Position = vec4(attr0, 0.0, 1.0);
    vary0 = attr1;
}
#endif

#ifdef KESP_FRAGMENT
layout(location = 0) in vec2 vary0;
layout(location = 0) out vec4 fragColor;

void main()
{
    fragColor = (texture(texture0, vary0) * uniforms.u0);
}
#endif
