#!/usr/bin/env python3
"""Checks a folder of generated JSON Schema files with python-jsonschema.

Usage: check_schemas.py DIR [SCHEMA=INSTANCE:valid|invalid ...]

Every DIR/*.schema.json must be a valid Draft 2020-12 schema, and every
"$ref" in it must resolve (relative references against the file's own
location, so to its siblings). Each further argument validates the JSON
file INSTANCE against DIR/SCHEMA and expects the given outcome. Prints one
line per problem and "checked N schemas" at the end; exits 1 on any
problem.
"""
import json
import pathlib
import sys

import jsonschema
from referencing import Registry
from referencing.exceptions import Unresolvable
from referencing.jsonschema import DRAFT202012


def refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str):
                yield value
            else:
                yield from refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from refs(value)


def main():
    folder = pathlib.Path(sys.argv[1]).resolve()
    problems = []
    resources = []
    for path in sorted(folder.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            problems.append(f"{path.name}: not a Draft 2020-12 schema: {e.message}")
        resources.append((path.as_uri(), DRAFT202012.create_resource(schema)))
    registry = Registry().with_resources(resources)
    for uri, resource in resources:
        resolver = registry.resolver(base_uri=uri)
        for ref in refs(resource.contents):
            try:
                resolver.lookup(ref)
            except Unresolvable as e:
                problems.append(f"{pathlib.Path(uri).name}: $ref {ref} does not resolve: {e}")
    for check in sys.argv[2:]:
        target, outcome = check.rsplit(":", 1)
        schema_name, instance_path = target.split("=", 1)
        schema = json.loads((folder / schema_name).read_text())
        instance = json.loads(pathlib.Path(instance_path).read_text())
        validator = jsonschema.Draft202012Validator(
            schema, registry=registry.with_resource((folder / schema_name).as_uri(),
                                                    DRAFT202012.create_resource(schema)))
        validator = validator.evolve(schema={"$ref": (folder / schema_name).as_uri()})
        errors = [e.message for e in validator.iter_errors(instance)]
        if outcome == "valid" and errors:
            problems.append(f"{instance_path} against {schema_name}: unexpected errors: {errors}")
        if outcome == "invalid" and not errors:
            problems.append(f"{instance_path} against {schema_name}: accepted, expected errors")
    for p in problems:
        print(p)
    print(f"checked {len(resources)} schemas")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
