"""The Wayland capture path against x11grab at the same size, in one run.

Alternates `capture_bench portal` inside scripts/with-wayland --portal and
`capture_bench x11grab` inside scripts/with-display, each on a screen of the
same size, and prints the medians and their ratio (portal / x11grab).

    python3 bench/capture.py BENCH SHIM SIZE RUNS SECONDS
"""

import re
import statistics
import subprocess
import sys

ROOT = __file__.rsplit("/bench/", 1)[0]


def once(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=180, cwd=ROOT)
    m = re.search(r"first_frame_ms=(\d+) cpu_pct=([\d.]+)", out.stdout)
    if not m:
        raise SystemExit(f"capture bench failed: {' '.join(cmd)}\n{out.stdout}{out.stderr}")
    return float(m.group(1)), float(m.group(2))


def main():
    bench, shim, size, runs, seconds = sys.argv[1:6]
    results = {"portal": [], "x11grab": []}
    for _ in range(int(runs)):
        results["portal"].append(once(["scripts/with-wayland", "--size", size, "--portal", "--shim", shim, "--",
                                       bench, "portal", seconds]))
        results["x11grab"].append(once(["scripts/with-display", "--size", size, "--", bench, "x11grab", seconds,
                                        size]))
    med = {k: (statistics.median(x for x, _ in v), statistics.median(c for _, c in v)) for k, v in results.items()}
    print(f"screen capture at {size}, 10 fps, x264 ultrafast to nothing; median of {runs}, CPU over {seconds} s")
    print(f"{'':36}{'portal + PipeWire':>20}{'x11grab':>12}{'ratio':>8}")
    p, x = med["portal"], med["x11grab"]
    print(f"{'first frame encoded (ms)':36}{p[0]:20.0f}{x[0]:12.0f}{p[0] / x[0]:8.2f}")
    print(f"{'CPU, capture + FFmpeg (% of a core)':36}{p[1]:20.1f}{x[1]:12.1f}{p[1] / x[1]:8.2f}")


if __name__ == "__main__":
    main()
