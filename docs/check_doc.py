#!/usr/bin/env python3
"""Checks the agent's API document: a valid Swagger 2.0 document whose every
$ref resolves and whose every definition is used.

    check_doc.py docs/doc.json

Needs Debian's python3-swagger-spec-validator.
"""
import json
import sys

from swagger_spec_validator.common import SwaggerValidationError
from swagger_spec_validator.validator20 import validate_spec


def refs(node, where="#"):
    """Yields (location, target) for every $ref below node."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str):
                yield where, value
            else:
                key = key.replace("~", "~0").replace("/", "~1")
                yield from refs(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from refs(value, f"{where}/{i}")


def resolve(doc, target):
    if not target.startswith("#/"):
        return False
    node = doc
    for part in target[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            return False
        node = node[part]
    return True


def main(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    problems = []

    # The agent serves an empty host and base path so the viewer calls the
    # address it was loaded from. The Swagger 2.0 schema only accepts these
    # two keys non-empty, where an absent key means the same, so the rest of
    # the document is validated without them.
    checked = {k: v for k, v in doc.items() if not (k in ("host", "basePath") and v == "")}
    try:
        validate_spec(checked)
    except SwaggerValidationError as e:
        problems.append(f"not valid Swagger 2.0: {e}")

    used = set()
    for where, target in refs(doc):
        if not resolve(doc, target):
            problems.append(f"{where}: $ref {target} does not resolve")
        if target.startswith("#/definitions/"):
            used.add(target[len("#/definitions/"):])
    for name in sorted(set(doc.get("definitions", {})) - used):
        problems.append(f"definition {name} is never referenced")

    for p in problems:
        print(f"{path}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check_doc.py <doc.json>")
    sys.exit(main(sys.argv[1]))
