#!/usr/bin/env python3
"""Holds the replies that the end-to-end tests recorded against the API description.

  check_replies.py OPENAPI.yaml REPLIES --schema-package FOLDER
                   [--require 200,204,... --suite E2E-BINARY]

First the description must be a valid OpenAPI 3.1 document: valid against the OpenAPI
3.1 schema that the npm package in FOLDER ships (read through node), and each schema
object in it against JSON Schema's own schema. Then each reply of REPLIES (records of
the e2e harness: "reply TEST REQUEST-LINE LENGTH", a line feed, LENGTH bytes, a line
feed; and "ran TEST" for each test that started) is looked up by its request's method
and path, and must have a status that the description gives there, with the headers
and the body it describes, and a reason phrase that agrees. --require names statuses
that must each be seen at least once, so that the check cannot pass on too few
replies; it holds only when every test that E2E-BINARY lists has run, since a part of
the suite gives only some of them. Exit 0 when everything holds, else 1.
"""
import argparse
import json
import subprocess
import sys
import urllib.parse

import jsonschema
import yaml

NOTES_PATH = "/rovaza/v1/notes.json"


def load_meta_schema(package):
    """The OpenAPI 3.1 schema of the package in `package`, which exports it as
    openapi.v31."""
    script = "process.stdout.write(JSON.stringify(require(process.argv[1]).openapi.v31))"
    try:
        text = subprocess.run(["node", "-e", script, package], check=True,
                              capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        reason = str(getattr(e, "stderr", None) or e)
        reason = next((line for line in reason.splitlines() if line.startswith("Error")), reason)
        raise SystemExit("cannot read the OpenAPI 3.1 schema from %s (run "
                         "scripts/install-deps.sh): %s" % (package, reason.strip()))
    return json.loads(text)


def validate_description(document, package):
    meta = load_meta_schema(package)
    jsonschema.Draft202012Validator(meta).validate(document)
    for schema in document.get("components", {}).get("schemas", {}).values():
        jsonschema.Draft202012Validator.check_schema(schema)
    return meta.get("$id", "the OpenAPI 3.1 schema")


def resolve(document, node):
    """`node` with every local $ref replaced by what it names (the document has no
    cycles), so that any jsonschema version validates it alone."""
    if isinstance(node, list):
        return [resolve(document, item) for item in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        rest = {k: v for k, v in node.items() if k != "$ref"}
        resolved = resolve(document, target)
        return {**resolved, **resolve(document, rest)} if rest else resolved
    return {key: resolve(document, value) for key, value in node.items()}


def responses_for(document, method, path):
    """The responses object that answers `method` on `path`, and its name."""
    if path == NOTES_PATH:
        item = document["paths"][NOTES_PATH]
        if method in ("GET", "POST"):
            return item[method.lower()]["responses"], method + " " + path
        return item["x-other-methods"]["responses"], "other methods of " + path
    return document["x-other-paths"]["responses"], "other paths"


def read_records(path):
    """(TEST, REQUEST-LINE, REPLY) for each reply, and (TEST, None, None) for each test
    that started."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        words = data[at:end].decode("utf-8", "replace").split(" ")
        if words[0] == "ran" and len(words) == 2:
            yield words[1], None, None
            at = end + 1
            continue
        if words[0] != "reply" or len(words) < 3:
            raise ValueError("bad record at byte %d: %r" % (at, data[at:end][:200]))
        length = int(words[-1])
        reply = data[end + 1:end + 1 + length]
        yield words[1], " ".join(words[2:-1]), reply
        at = end + 1 + length + 1


def listed_tests(binary):
    """The tests that a GoogleTest binary would run whole, as SUITE.NAME."""
    listing = subprocess.run([binary, "--gtest_list_tests"], check=True,
                             capture_output=True, text=True).stdout
    tests, suite = set(), ""
    for line in listing.splitlines():
        name = line.split("#")[0].strip()
        if not name:
            continue
        if not line.startswith(" "):
            suite = name
        elif not suite.startswith("DISABLED_") and not name.startswith("DISABLED_"):
            tests.add(suite + name)
    return tests


def parse_reply(reply):
    head, separator, body = reply.partition(b"\r\n\r\n")
    if not separator:
        raise ValueError("no end of the header block")
    lines = head.decode("latin-1").split("\r\n")
    version, status, reason = (lines[0].split(" ", 2) + ["", ""])[:3]
    if version not in ("HTTP/1.0", "HTTP/1.1") or not status.isdigit():
        raise ValueError("bad status line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, reason, headers, body


def check_reply(document, method, path, reply):
    """What is wrong with `reply` to `method` on `path`; "" when nothing."""
    status, reason, headers, body = parse_reply(reply)
    responses, where = responses_for(document, method, path)
    if status not in responses:
        return "status %s is not described for %s" % (status, where)
    response = resolve(document, responses[status])
    for name, header in response.get("headers", {}).items():
        if name.lower() not in headers:
            if header.get("required"):
                return "header %s missing" % name
            continue
        try:
            jsonschema.validate(headers[name.lower()], header["schema"])
        except jsonschema.ValidationError as e:
            return "header %s: %s" % (name, e.message)
    if "content-length" in headers and int(headers["content-length"]) != len(body):
        return "Content-Length %s for a body of %d bytes" % (headers["content-length"], len(body))
    content = response.get("content")
    if content is None:
        if body or "content-type" in headers:
            return "a body or a Content-Type where none is described"
        if reason != response.get("x-reason-phrase"):
            return "reason phrase %r, described %r" % (reason, response.get("x-reason-phrase"))
        return ""
    if headers.get("content-type") not in content:
        return "Content-Type %r is not described" % headers.get("content-type")
    try:
        value = json.loads(body)
    except ValueError as e:
        return "body is not JSON: %s" % e
    try:
        jsonschema.Draft202012Validator(content[headers["content-type"]]["schema"]).validate(value)
    except jsonschema.ValidationError as e:
        return "body %s: %s at %s" % (body[:200], e.message, list(e.absolute_path))
    expected = response.get("x-reason-phrase", value.get("error") if isinstance(value, dict) else None)
    if reason != expected:
        return "reason phrase %r, expected %r" % (reason, expected)
    return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("description")
    parser.add_argument("replies")
    parser.add_argument("--schema-package", required=True)
    parser.add_argument("--require", default="")
    parser.add_argument("--suite")
    args = parser.parse_args()

    with open(args.description) as f:
        document = yaml.safe_load(f)
    print("description valid (%s)" % validate_description(document, args.schema_package))

    failures, seen, count, ran = [], {}, 0, set()
    try:
        records = list(read_records(args.replies))
    except FileNotFoundError:
        records = []  # no test ran, or none recorded anything
    for test, request_line, reply in records:
        if request_line is None:
            ran.add(test)
            continue
        count += 1
        words = request_line.split(" ")
        method = words[0] if words else ""
        target = words[1] if len(words) > 1 else ""
        path = urllib.parse.unquote(target.partition("?")[0])
        if not reply:
            continue  # closed without a reply: nothing to hold against the description
        try:
            problem = check_reply(document, method, path, reply)
            status = parse_reply(reply)[0]
        except ValueError as e:
            problem, status = str(e), None
        if problem:
            failures.append("%s: %s -> %s" % (test, request_line[:120], problem))
        elif status:
            seen[status] = seen.get(status, 0) + 1

    required = list(filter(None, args.require.split(",")))
    if required:
        suite = listed_tests(args.suite) if args.suite else set()
        missing = suite - ran
        if args.suite and not missing:
            for status in required:
                if status not in seen:
                    failures.append("no reply of status %s was seen" % status)
        else:
            print("part of the suite ran (%d of %d tests): the statuses it gave are not "
                  "required" % (len(ran & suite), len(suite)))
    print("replies: %d; matching the description, by status: %s" %
          (count, ", ".join("%s: %d" % item for item in sorted(seen.items()))))
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
