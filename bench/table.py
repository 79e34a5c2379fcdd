#!/usr/bin/python3
"""Collects the result lines of the benchmarks into one table.

Every benchmark prints one line per measurement:
  RESULT {"name": ..., "median": ..., "unit": ..., "reference": ..., "reference_median": ...,
          "better": "lower" | "higher"}
where the reference is measured in the same run on the same machine.

  table.py LOG...                  prints the table of the RESULT lines found in the logs
  table.py gbench JSON NAME BENCH REFERENCE REF_BENCH [COUNTER UNIT [BETTER]]
                                   prints a RESULT line from a Google Benchmark JSON file
                                   (--benchmark_out): the medians of two of its benchmarks, their
                                   real time or the counter named ("higher" as BETTER for a rate)
  table.py budget JSON NAME BENCH BUDGET VALUE [COUNTER UNIT]
                                   the same for one benchmark beside a fixed budget (VALUE in the
                                   benchmark's unit, or the counter's)
"""
import json
import sys


def result(name, median, unit, reference, reference_median, better="lower"):
    """The line a benchmark prints for one measurement."""
    return "RESULT " + json.dumps({"name": name, "median": median, "unit": unit,
                                   "reference": reference, "reference_median": reference_median,
                                   "better": better})


def gbench(path, name, bench, reference, ref_bench, counter="real_time", unit=None, better="lower",
           budget=None):
    runs = json.load(open(path))["benchmarks"]

    def median(prefix):
        # With repetitions the file holds a median aggregate; a single run stands for itself.
        rows = [b for b in runs if b["run_name"].split("/")[0] == prefix]
        pick = [b for b in rows if b.get("aggregate_name") == "median"] or rows
        if not pick or pick[0].get("error_occurred"):
            raise SystemExit(f"{path}: no result for {prefix}")
        return pick[0][counter], unit or pick[0]["time_unit"]

    value, unit = median(bench)
    if budget is not None:
        print(result(name, round(value, 3), unit, reference, float(budget)))
        return
    ref_value, ref_unit = median(ref_bench)
    assert unit == ref_unit, (unit, ref_unit)
    print(result(name, round(value, 3), unit, reference, round(ref_value, 3), better))


def number(x):
    return f"{x:.3g}" if abs(x) < 100 else f"{x:.0f}"


def table(paths):
    rows = []
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("RESULT "):
                    rows.append(json.loads(line[len("RESULT "):]))
    if not rows:
        print("no results")
        return
    head = ("measurement", "median", "reference (same run, same machine)", "reference", "ratio")
    lines = []
    for r in rows:
        ratio = r["median"] / r["reference_median"] if r["reference_median"] else float("nan")
        lines.append((r["name"], f"{number(r['median'])} {r['unit']}", r["reference"],
                      f"{number(r['reference_median'])} {r['unit']}",
                      f"{ratio:.2f} ({r.get('better', 'lower')} is better)"))
    widths = [max(len(row[i]) for row in lines + [head]) for i in range(len(head))]
    fmt = lambda row: "  ".join(c.rjust(w) if i in (1, 3) else c.ljust(w)
                                for i, (c, w) in enumerate(zip(row, widths))).rstrip()
    print(fmt(head))
    print("  ".join("-" * w for w in widths))
    for row in lines:
        print(fmt(row))
    print("ratio = median / reference")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "gbench":
        if len(sys.argv) not in (7, 9, 10):
            raise SystemExit(__doc__)
        gbench(*sys.argv[2:])
    elif len(sys.argv) >= 2 and sys.argv[1] == "budget":
        if len(sys.argv) not in (7, 9):
            raise SystemExit(__doc__)
        path, name, bench, reference, value, *rest = sys.argv[2:]
        gbench(path, name, bench, reference, None, *rest, budget=value)
    else:
        table(sys.argv[1:])
