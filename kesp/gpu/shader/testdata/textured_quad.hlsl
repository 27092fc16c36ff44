struct VertexIn
{
    float2 a0 : TEXCOORD0;
    float2 a1 : TEXCOORD1;
};

struct VertexOut
{
    float4 position : SV_Position;
    float2 v0 : TEXCOORD0;
};

struct Uniforms
{
    float4 u0;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

Texture2D texture0 : register(t0);
SamplerState samplerConfig0 : register(s0);

VertexOut vertexMain(VertexIn input)
{
    VertexOut output;
    output.position = float4(input.a0, 0.0, 1.0);
    output.v0 = input.a1;
    return output;
}

float4 fragmentMain(VertexOut input) : SV_Target
{
    return (texture0.Sample(samplerConfig0, input.v0) * uniforms.u0);
}
