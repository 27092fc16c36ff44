struct Uniforms
{
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

RWStructuredBuffer<int> buffer0 : register(u0);

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint gid = threadId.x;
    if (gid >= uniforms.count)
        return;
    int v0 = 0;
    int v1 = 0;
    int v2[4];
    for (int fill2 = 0; fill2 < 4; ++fill2)
        v2[fill2] = 1;
    v2[2] = 5;
    bool firstPass0 = true;
    while (true)
    {
        if (!firstPass0)
        {
            v1 = (v1 + 1);
        }
        firstPass0 = false;
        if (!(v1 < ((int(gid) % 9) + 3)))
        {
            break;
        }
        int jump1 = 0;
        switch ((v1 % 4))
        {
            case 0:
            {
                v0 = (v0 + 1);
                jump1 = 2;
                break;
            }
            case 1:
            case (-2147483647 - 1):
            {
                int jump2 = 0;
                switch ((int(gid) % 3))
                {
                    case 2:
                    {
                        jump2 = 1;
                        break;
                    }
                    default:
                    {
                        v0 = (v0 + (v1 * 10));
                        break;
                    }
                }
                if (jump2 == 1)
                {
                    jump1 = 1;
                    break;
                }
                break;
            }
            case 2:
            {
                v0 = (v0 + v2[2]);
                if ((v0 > 40))
                {
                    jump1 = 1;
                    break;
                }
                break;
            }
            default:
            {
                v0 = (v0 - 2);
                break;
            }
        }
        if (jump1 == 1)
        {
            break;
        }
        if (jump1 == 2)
        {
            continue;
        }
    }
    int v3 = 0;
    while ((v3 < 3))
    {
        int t0 = int(gid);
        if (((t0 % 2) == 0))
        {
            v0 = (v0 * 2);
        }
        else
        {
            v0 = (v0 + (t0 >> 1));
        }
        v3 = (v3 + 1);
    }
    int t1 = int(gid);
    if ((t1 > 60))
    {
        buffer0[gid] = (-(v0));
        return;
    }
    buffer0[gid] = v0;
}
