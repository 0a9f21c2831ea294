"""Benchmark suites. Each module names itself (NAME) and answers its figures from run(context);
run_benchmarks.py lists them in SUITES. A suite measures the program and, in the same run, the
reference it is compared with."""
