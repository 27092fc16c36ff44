#!/usr/bin/env python3
"""Compiles the shader sources a generator wrote (manifest.txt and <name>.glsl, see
kesp/gpu/shader_sources.h) with glslc, stage by stage, packs each source's SPIR-V into the container
ShaderLibrary reads, and writes one C++ source registering the containers as "<name>.spv" in the
resource group KespShaders. Usage: precompile_shaders.py OUTPUT SOURCES_DIR GLSLC"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import embed_resources  # noqa: E402

# The container's magic ("KPSV") and version, and the stage kinds, as ShaderLibrary reads them.
MAGIC = 0x5653504B
VERSION = 1
STAGES = {
    "vertex": (0, "vert", "KESP_VERTEX"),
    "fragment": (1, "frag", "KESP_FRAGMENT"),
    "compute": (2, "comp", None),
}


def text(value):
    data = value.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def compile_stage(glslc, source, stage, output):
    _, short, macro = STAGES[stage]
    # The options the run-time compiler uses, so a precompiled library matches what it would build.
    command = [glslc, "--target-env=vulkan1.2", "-O", f"-fshader-stage={short}", "-o", output]
    if macro:
        command.append(f"-D{macro}")
    command.append(source)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"precompile_shaders: glslc failed on {source} ({stage}):\n{result.stderr}")
    with open(output, "rb") as f:
        return f.read()


def main():
    output, folder, glslc = sys.argv[1], sys.argv[2], sys.argv[3]
    version = subprocess.run([glslc, "--version"], capture_output=True, text=True).stdout.splitlines()
    compiler = "glslc " + (version[0] if version else "")
    entries = []
    with open(os.path.join(folder, "manifest.txt"), encoding="utf-8") as f:
        lines = [line.split() for line in f if line.strip()]
    for name, *stages in lines:
        source = os.path.join(folder, name + ".glsl")
        # Embedded containers carry no source: the name already is the source's hash.
        container = struct.pack("<II", MAGIC, VERSION) + text(compiler) + text("")
        container += struct.pack("<I", len(stages))
        for stage in stages:
            if stage not in STAGES:
                sys.exit(f"precompile_shaders: {name} lists an unknown stage {stage}")
            spirv = compile_stage(glslc, source, stage, os.path.join(folder, f"{name}.{stage}.spv"))
            container += struct.pack("<II", STAGES[stage][0], len(spirv) // 4) + spirv
        entries.append((name + ".spv", container))
    # Several generated sources may register into one executable: each gets its own namespace.
    namespace = "KespShaders_" + re.sub(r"\W", "_", os.path.splitext(os.path.basename(output))[0])
    embed_resources.write_if_changed(output, embed_resources.generate("KespShaders", entries, namespace))


if __name__ == "__main__":
    main()
