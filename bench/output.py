"""The report: Markdown tables, JSON figures and the size-vs-speed chart."""

from __future__ import annotations

import importlib.util
import os
import platform
import sys
from pathlib import Path

from codec_list import CODEC_BY_NAME, INSTALL_HINT, is_tessik
from latency import SNIPPETS_PER_SIZE, latency_table
from messages import messages_table
from timing import Report


def _fmt_mem(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.1f}"


def totals(report: Report) -> list[dict]:
    """Weighted totals per codec: summed sizes and times, largest peak memory."""
    rows = []
    codec_names = list(dict.fromkeys(r.codec for r in report.results))
    for name in codec_names:
        rs = [r for r in report.results if r.codec == name]
        size = sum(r.size for r in rs)
        nbytes = sum(r.nbytes for r in rs)
        nchars = sum(r.nchars for r in rs)
        mc = [r.mem_comp_mb for r in rs if r.mem_comp_mb is not None]
        md = [r.mem_decomp_mb for r in rs if r.mem_decomp_mb is not None]
        # Peak memory over the input size (the original text, both ways), largest over the files.
        xc = [r.mem_comp_mb * 1e6 / r.nbytes for r in rs if r.mem_comp_mb is not None]
        xd = [r.mem_decomp_mb * 1e6 / r.nbytes for r in rs if r.mem_decomp_mb is not None]
        rows.append({
            "codec": name,
            "size": size,
            "bytes": nbytes,
            "chars": nchars,
            "bpc": 8 * size / nchars,
            "comp_mbs": nbytes / 1e6 / sum(r.comp_s for r in rs),
            "decomp_mbs": nbytes / 1e6 / sum(r.decomp_s for r in rs),
            "mem_comp_mb": max(mc) if mc else None,
            "mem_decomp_mb": max(md) if md else None,
            "mem_comp_x": max(xc) if xc else None,
            "mem_decomp_x": max(xd) if xd else None,
        })
    # Speeds as multiples of bzip2 -9's, from the same run.
    bz2 = next((r for r in rows if r["codec"] == "bz2-9"), None)
    for r in rows:
        r["comp_x_bz2"] = r["comp_mbs"] / bz2["comp_mbs"] if bz2 else None
        r["decomp_x_bz2"] = r["decomp_mbs"] / bz2["decomp_mbs"] if bz2 else None
    return rows


def _fmt_x(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.2f}"


def _table(rows: list[dict], assets: str) -> list[str]:
    with_bz2 = any(r.get("comp_x_bz2") is not None for r in rows)
    with_x = any(r.get("mem_comp_x") is not None for r in rows)
    head = "| codec | settings | size (bytes) | bits/char | ratio | comp MB/s | decomp MB/s "
    rule = "|---|---|---:|---:|---:|---:|---:|"
    if with_bz2:
        head += "| comp x bz2-9 | decomp x bz2-9 "
        rule += "---:|---:|"
    head += "| peak mem comp (MB) | peak mem decomp (MB) "
    rule += "---:|---:|"
    if with_x:
        head += "| peak comp / input | peak decomp / input "
        rule += "---:|---:|"
    lines = [head + "|", rule]
    for r in rows:
        settings = assets if r["codec"] == "tessik" else CODEC_BY_NAME[r["codec"]].settings
        line = (f"| {r['codec']} | {settings} | {r['size']:,} | {r['bpc']:.3f} | "
                f"{r['bytes'] / r['size']:.2f} | {r['comp_mbs']:.2f} | {r['decomp_mbs']:.2f} | ")
        if with_bz2:
            line += f"{_fmt_x(r.get('comp_x_bz2'))} | {_fmt_x(r.get('decomp_x_bz2'))} | "
        line += f"{_fmt_mem(r['mem_comp_mb'])} | {_fmt_mem(r['mem_decomp_mb'])} |"
        if with_x:
            line += f" {_fmt_x(r.get('mem_comp_x'))} | {_fmt_x(r.get('mem_decomp_x'))} |"
        lines.append(line)
    return lines


def to_markdown(report: Report) -> str:
    nbytes = sum(b for _, b, _ in report.files)
    nchars = sum(c for _, _, c in report.files)
    out = ["# tessik benchmark", ""]
    out.append(f"Folder `{report.folder}`: {len(report.files)} files, {nbytes:,} bytes, "
               f"{nchars:,} characters. Each figure is the median of {report.runs} run(s); "
               f"every run checks the round trip.")
    out.append("")
    out.append(f"Machine: {platform.machine()}, {os.cpu_count()} cores, "
               f"Python {platform.python_version()}, {platform.system()} {platform.release()}. "
               f"Versions: " + ", ".join(f"{k} {v}" for k, v in report.versions.items()) + ".")
    out.append("")
    out.append("- bits/char: 8 x compressed bytes / characters of the decoded text; "
               "ratio: original bytes / compressed bytes.")
    clock_note = ("CPU time of the process (time.process_time), so that other load on "
                  "the machine does not count" if report.clock == "cpu"
                  else "wall-clock time (time.perf_counter)")
    out.append(f"- MB/s: 10^6 bytes of the original file per second of {clock_note}; "
               "every codec runs on one thread. tessik is given the decoded str and "
               "returns a str, the others bytes.")
    if report.mem_method == "VmHWM":
        out.append("- Peak memory: one call in a fresh subprocess per codec, file and direction; "
                   "peak resident set size during the call (VmHWM, reset through "
                   "/proc/self/clear_refs just before it) minus the resident set size just "
                   "before it. The input, and for tessik the loaded assets, are in the baseline. "
                   "Totals show the largest peak over the files.")
    elif report.mem_method:
        out.append("- Peak memory: growth of ru_maxrss over one call in a fresh subprocess "
                   "(a lower bound). Totals show the largest peak over the files.")
    else:
        out.append("- Peak memory: not measured.")
    if report.init_s is not None:
        mem = "" if report.init_mem_mb is None else f", +{report.init_mem_mb:.1f} MB resident"
        out.append(f"- tessik init (vocabulary and router load, timed once, not in the figures): "
                   f"{report.init_s * 1e3:.0f} ms{mem}.")
    for note in report.skipped:
        out.append(f"- Note: {note}.")
    out += ["", "## Total over all files", ""]
    out += _table(totals(report), report.assets)
    if any(r["comp_x_bz2"] is not None for r in totals(report)):
        out += ["", "Speeds as multiples of bz2-9's in this run (comp/decomp x bz2-9); peak memory "
                "as a multiple of the original text's size, the largest over the files (peak / input)."]
    if report.latency:
        out += ["", "## Per-call latency on short texts", "",
                f"{SNIPPETS_PER_SIZE} snippets of real text per size (cut at a space from the files above), "
                "one call at a time, wall-clock time per call (fastest of 20 passes over the snippets). "
                "tessik through its module functions; the others on the UTF-8 bytes (unishox2 and smaz "
                "on the str).", ""]
        out += latency_table(report.latency)
    if report.messages:
        out += ["", "## Short messages, each compressed alone", "",
                "Sets cut from the dev corpus: dialogue turns, web-text lines and Wikipedia paragraphs "
                "(200 bytes or more). Bits per character over the set, total size against tessik's classic "
                "method, mean time per call (best of the runs, process CPU time); codecs on the bytes.", ""]
        out += messages_table(report.messages)

    codec_names = list(dict.fromkeys(r.codec for r in report.results))
    out += ["", "## Bits per character by file", ""]
    out.append("| file | characters | " + " | ".join(codec_names) + " |")
    out.append("|---|---:|" + "---:|" * len(codec_names))
    by_key = {(r.file, r.codec): r for r in report.results}
    for name, _, chars in report.files:
        cells = [f"{by_key[(name, c)].bpc:.3f}" for c in codec_names]
        best = min(cells, key=float)
        cells = [f"**{c}**" if c == best else c for c in cells]
        out.append(f"| {name} | {chars:,} | " + " | ".join(cells) + " |")

    out += ["", "## Per file", ""]
    for name, b, chars in report.files:
        out.append(f"### {name} ({b:,} bytes, {chars:,} characters)")
        out.append("")
        rows = []
        for c in codec_names:
            r = by_key[(name, c)]
            rows.append({"codec": c, "size": r.size, "bytes": r.nbytes, "bpc": r.bpc,
                         "comp_mbs": r.comp_mbs, "decomp_mbs": r.decomp_mbs,
                         "mem_comp_mb": r.mem_comp_mb, "mem_decomp_mb": r.mem_decomp_mb})
        out += _table(rows, report.assets)
        out.append("")
    return "\n".join(out).rstrip() + "\n"


def to_json(report: Report) -> dict:
    return {
        "folder": report.folder,
        "runs": report.runs,
        "clock": report.clock,
        "memory_method": report.mem_method,
        "tessik_init_s": report.init_s,
        "tessik_init_mem_mb": report.init_mem_mb,
        "versions": report.versions,
        "skipped": report.skipped,
        "files": [{"file": n, "bytes": b, "chars": c} for n, b, c in report.files],
        "results": [{"codec": r.codec, "file": r.file, "size": r.size, "bpc": r.bpc,
                     "comp_s": r.comp_s, "decomp_s": r.decomp_s,
                     "comp_mbs": r.comp_mbs, "decomp_mbs": r.decomp_mbs,
                     "mem_comp_mb": r.mem_comp_mb, "mem_decomp_mb": r.mem_decomp_mb}
                    for r in report.results],
        "totals": totals(report),
        "latency": [{"codec": r.codec, "size": r.size, "mean_bytes": r.mean_bytes,
                     "mean_packed": r.mean_packed, "comp_us": r.comp_us, "decomp_us": r.decomp_us}
                    for r in report.latency],
        "messages": [vars(r) for r in report.messages],
    }


def write_chart(report: Report, path: Path) -> bool:
    """Scatter of bits per character against compression speed; False if no matplotlib."""
    if importlib.util.find_spec("matplotlib") is None:
        note = f"chart skipped: matplotlib is not installed ({INSTALL_HINT})"
        report.skipped.append(note)
        print(f"note: {note}", file=sys.stderr)
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    cmap = plt.get_cmap("tab10")
    rows = totals(report)
    for i, row in enumerate(rows):
        color = cmap(i % 10)
        per_file = [r for r in report.results if r.codec == row["codec"]]
        ax.scatter([r.comp_mbs for r in per_file], [r.bpc for r in per_file],
                   s=14, color=color, alpha=0.3, linewidths=0)
        marker = "*" if is_tessik(row["codec"]) else "o"
        ax.scatter([row["comp_mbs"]], [row["bpc"]], s=160 if marker == "*" else 60,
                   color=color, marker=marker, edgecolors="black", linewidths=0.6,
                   label=row["codec"], zorder=3)
    ax.set_xscale("log")
    ax.autoscale_view()
    # Label the total marks, pushing a label down while it would overlap one
    # already placed (codecs with equal results sit on the same spot).
    placed: list[tuple[float, float]] = []
    for row in sorted(rows, key=lambda r: -r["bpc"]):
        px, py = ax.transData.transform((row["comp_mbs"], row["bpc"]))
        dy = 6.0
        while any(abs(px - qx) < 80 and abs(py + dy - qy) < 13 for qx, qy in placed):
            dy -= 13
        placed.append((px, py + dy))
        ax.annotate(row["codec"], (row["comp_mbs"], row["bpc"]), textcoords="offset pixels",
                    xytext=(8, dy), fontsize=9)
    ax.set_xlabel("compression speed (MB/s, log scale)")
    ax.set_ylabel("bits per character (lower is better)")
    nfiles = len(report.files)
    ax.set_title(f"Size vs. compression speed: {Path(report.folder).name} "
                 f"({nfiles} files; large marks = total, small = per file)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True
