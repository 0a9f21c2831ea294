"""Figures and the table that shows each one next to its references and its target."""

import dataclasses
import json
import os
import statistics

PROGRAM = "program"


@dataclasses.dataclass
class Figure:
    """One measured quantity in several settings: `values` maps a column ("program", a floor's
    name) to its value (None where not measured). The ratio compares the program's value with
    the one in column `reference`; `cost` says how it reads: "time" (lower is better, ratio =
    program / reference) or "rate" (higher is better, ratio = reference / program), so a ratio
    above 1 always means that much slower than the reference."""

    section: str
    name: str
    unit: str
    values: dict
    reference: str | None = None
    cost: str = "time"
    target: str = ""
    met: bool | None = None
    note: str = ""

    def ratio(self):
        value = self.values.get(PROGRAM)
        reference = self.values.get(self.reference) if self.reference else None
        if not value or not reference:
            return None
        return value / reference if self.cost == "time" else reference / value

    def as_json(self):
        data = dataclasses.asdict(self)
        data["ratio"] = self.ratio()
        return data


def median_of(rounds, *path):
    """The median over rounds of the number at `path` in each round's figures (None if absent)."""
    values = []
    for figures in rounds:
        value = figures
        for key in path:
            if value is None:
                break
            if isinstance(value, list):
                value = value[key] if key < len(value) else None
            else:
                value = value.get(key)
        if isinstance(value, (int, float)):
            values.append(float(value))
    return statistics.median(values) if values else None


def _number(value, unit):
    if value is None:
        return "-"
    if unit == "msg/s":
        return f"{value:,.0f}"
    if abs(value) >= 100:
        return f"{value:,.1f}"
    if abs(value) >= 1:
        return f"{value:.3f}"
    return f"{value:.4f}"


def table(figures):
    """The figures as a plain-text table, grouped by section."""
    columns = []
    for figure in figures:
        for column in figure.values:
            if column not in columns:
                columns.append(column)
    headers = ("figure", "unit", *columns, "vs ref", "target", "result")
    numeric = set(range(2, 3 + len(columns)))
    rows = []
    sections = []
    for figure in figures:
        if figure.section not in sections:
            sections.append(figure.section)
    for section in sections:
        rows.append((section,))
        for figure in (f for f in figures if f.section == section):
            ratio = figure.ratio()
            rows.append((
                "  " + figure.name,
                figure.unit,
                *(_number(figure.values.get(column), figure.unit) for column in columns),
                "-" if ratio is None else f"{ratio:.2f}x",
                figure.target or "-",
                "" if figure.met is None else ("met" if figure.met else "MISSED"),
            ))
    widths = [len(header) for header in headers]
    for row in rows:
        if len(row) == len(headers):
            widths = [max(width, len(cell)) for width, cell in zip(widths, row)]

    def line(cells):
        return "  ".join(
            cell.rjust(width) if index in numeric else cell.ljust(width)
            for index, (cell, width) in enumerate(zip(cells, widths))
        ).rstrip()

    out = [line(headers), line(tuple("-" * width for width in widths))]
    for row in rows:
        out.append(row[0] if len(row) == 1 else line(row))
    return "\n".join(out)


def notes(figures, legends):
    lines = [f"{column}: {text}" for column, text in legends.items()]
    lines += [f"{figure.name.strip()}: {figure.note}" for figure in figures if figure.note]
    return "\n".join(lines)


def write_json(path, figures, environment):
    with open(path, "w") as output:
        json.dump({"environment": environment, "figures": [figure.as_json() for figure in figures]}, output, indent=2)
        output.write("\n")


def environment_summary():
    load = os.getloadavg()
    return {"cores": os.cpu_count(), "load_average_1min": round(load[0], 2), "load_average_5min": round(load[1], 2)}


def run_rounds(context, suite, settings, params):
    """Runs every setting once per round and returns {setting: [round results]}. The order
    rotates each round so that no setting always runs first (on a cooler, or busier, machine)."""
    import time

    rounds = {name: [] for name, _ in settings}
    for round_index in range(context.rounds):
        shift = round_index % len(settings)
        for name, step in settings[shift:] + settings[:shift]:
            begun = time.monotonic()
            rounds[name].append(step(context, params, round_index))
            context.progress(f"{suite}: round {round_index + 1}/{context.rounds}: {name} measured in "
                             f"{time.monotonic() - begun:.1f} s")
    context.raw[suite] = {"parameters": params, "rounds": rounds}
    return rounds
