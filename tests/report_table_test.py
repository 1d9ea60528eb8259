"""python3 report_table_test.py bench/report.py docs/performance.md SCRATCH

The benchmark report puts its table between the markers of a copy of the
performance page, twice, and leaves every line outside them as it was."""

import importlib.util
import os
import shutil
import sys

START = "<!-- benchmark table: bench/report.py writes what follows -->\n"
END = "<!-- end of benchmark table -->\n"


def outside_the_markers(text):
    before, rest = text.split(START)
    return before + rest.split(END)[1]


def main(report_path, page, scratch):
    spec = importlib.util.spec_from_file_location("report", report_path)
    report = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(report)
    os.makedirs(scratch, exist_ok=True)
    copy = os.path.join(scratch, "performance.md")
    shutil.copy(page, copy)
    with open(page) as f:
        original = f.read()

    table = report.Table()
    table.add("one figure", "2.0 ns", "floor 1.0 ns", 2.0, 1.5)
    table.skip("another figure", "not here")
    expected_table = ("| Figure         | Measured | Floor or peer | Ratio | Goal  | Met |\n"
                      "|----------------|----------|---------------|-------|-------|-----|\n"
                      "| one figure     | 2.0 ns   | floor 1.0 ns  | 2.000 | ≤ 1.5 | NO  |\n"
                      "| another figure | skipped  | not here      |       |       |     |\n")
    for _ in range(2):
        report.write_into(copy, table.markdown())
        with open(copy) as f:
            written = f.read()
        if START + "\n" + expected_table + "\n" + END not in written:
            sys.exit(f"the table is not between the markers of {copy}")
        if outside_the_markers(written) != outside_the_markers(original):
            sys.exit("the page changed outside the markers")


if __name__ == "__main__":
    main(*sys.argv[1:])
