uint4 kespTextureInfo2D(Texture2D t, uint level)
{
    uint width, height, levels;
    t.GetDimensions(level, width, height, levels);
    return uint4(width, height, 1, levels);
}

uint4 kespTextureInfo2DArray(Texture2DArray t, uint level)
{
    uint width, height, layers, levels;
    t.GetDimensions(level, width, height, layers, levels);
    return uint4(width, height, layers, levels);
}

struct VertexIn
{
    float2 a0 : TEXCOORD0;
};

struct VertexOut
{
    float4 position : SV_Position;
    float2 v0 : TEXCOORD0;
};

Texture2D texture0 : register(t0);
TextureCube texture1 : register(t1);
Texture2D<float> texture2 : register(t2);
Texture2DArray texture3 : register(t3);
Texture3D texture4 : register(t4);
SamplerComparisonState sampler5 : register(s13);
Texture2D<float> texture6 : register(t6);
SamplerState sampler7 : register(s15);
Texture2D texture8 : register(t8);
SamplerState samplerConfig0 : register(s0);
SamplerState samplerConfig2 : register(s2);
SamplerState samplerConfig3 : register(s3);
SamplerComparisonState samplerConfig6 : register(s6);

VertexOut vertexMain(VertexIn input)
{
    VertexOut output;
    output.position = float4(input.a0, 0.0, 1.0);
    output.v0 = input.a0;
    return output;
}

float4 fragmentMain(VertexOut input) : SV_Target
{
    float3 t0 = float3(input.v0, 1.0);
    int2 t1 = int2((input.v0 * 16.0));
    return (((((((((((((((texture0.Sample(samplerConfig3, input.v0) + texture0.SampleLevel(samplerConfig3, input.v0, 2.0)) + texture0.SampleBias(samplerConfig3, input.v0, 0.5)) + texture0.SampleGrad(samplerConfig3, input.v0, float2(0.1, 0.0), float2(0.0, 0.1))) + texture0.GatherGreen(samplerConfig3, input.v0)) + texture8.SampleLevel(sampler7, input.v0, 1.0)) + texture1.SampleLevel(samplerConfig0, t0, 0.0)) + texture1.Sample(samplerConfig0, t0)) + (texture2.GatherCmp(samplerConfig6, input.v0, 0.5) * ((texture2.SampleCmpLevelZero(samplerConfig6, input.v0, 0.5)).x + texture6.SampleCmpLevelZero(sampler5, input.v0, 0.5)))) + texture3.Sample(samplerConfig2, float3(input.v0, 1.0))) + texture3.Sample(samplerConfig2, float3(input.v0, float(2)))) + texture4.SampleLevel(samplerConfig0, t0, 0.0)) + texture0.Load(int3(t1, 0))) + texture0.Load(int3(t1, 0))) + texture3.Load(int4(t1, 1, 0))) * float((((kespTextureInfo2D(texture0, 0u).xy).x + kespTextureInfo2DArray(texture3, 0u).z) + kespTextureInfo2D(texture0, 0u).w)));
}
