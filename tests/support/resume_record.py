"""The download service's resume record as the tests read it from outside (the format is
described in update/README.md)."""


def missing_ranges(record_path):
    """The (from, to) ranges the record says are missing; None while there is no whole record."""
    try:
        with open(record_path, encoding="latin-1") as record:
            lines = record.read().splitlines()
    except OSError:
        return None
    if not lines or not lines[-1].startswith("check "):
        return None
    return [(int(line.split()[1]), int(line.split()[2])) for line in lines if line.startswith("missing ")]
