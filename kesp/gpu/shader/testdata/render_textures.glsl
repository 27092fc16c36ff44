#version 450

layout(set = 0, binding = 8) uniform sampler2D texture0;
layout(set = 0, binding = 9) uniform samplerCube texture1;
layout(set = 0, binding = 10) uniform sampler2DShadow texture2;
layout(set = 0, binding = 11) uniform sampler2DArray texture3;
layout(set = 0, binding = 12) uniform sampler3D texture4;
layout(set = 0, binding = 13) uniform samplerShadow sampler5;
layout(set = 0, binding = 14) uniform texture2D textureImage6;
layout(set = 0, binding = 15) uniform sampler sampler7;
layout(set = 0, binding = 16) uniform texture2D textureImage8;

#ifdef KESP_VERTEX
layout(location = 0) in vec2 attr0;
layout(location = 0) out vec2 vary0;

void main()
{
    gl_Position = vec4(attr0, 0.0, 1.0);
    vary0 = attr0;
}
#endif

#ifdef KESP_FRAGMENT
layout(location = 0) in vec2 vary0;
layout(location = 0) out vec4 fragColor;

void main()
{
    vec3 t0 = vec3(vary0, 1.0);
    ivec2 t1 = ivec2((vary0 * 16.0));
    fragColor = (((((((((((((((texture(texture0, vary0) + textureLod(texture0, vary0, 2.0)) + texture(texture0, vary0, 0.5)) + textureGrad(texture0, vary0, vec2(0.1, 0.0), vec2(0.0, 0.1))) + textureGather(texture0, vary0, 1)) + textureLod(sampler2D(textureImage8, sampler7), vary0, 1.0)) + textureLod(texture1, t0, 0.0)) + texture(texture1, t0)) + (textureGather(texture2, vary0, 0.5) * ((texture(texture2, vec3(vary0, 0.5))).x + texture(sampler2DShadow(textureImage6, sampler5), vec3(vary0, 0.5))))) + texture(texture3, vec3(vary0, 1.0))) + texture(texture3, vec3(vary0, float(2)))) + textureLod(texture4, t0, 0.0)) + texelFetch(texture0, t1, 0)) + texelFetch(texture0, t1, 0)) + texelFetch(texture3, ivec3(t1, 1), 0)) * float((((uvec2(textureSize(texture0, int(0u)).xy)).x + uint(textureSize(texture3, 0).z)) + uint(textureQueryLevels(texture0)))));
}
#endif
