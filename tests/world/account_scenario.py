"""The fake account service's scenario file and the answers it is made into.

See account_service.py for the scenario's keys and what each endpoint answers.
"""

import json
import time
from dataclasses import dataclass

SCENARIO_READ_TRIES = 4


@dataclass
class Answer:
    status: int
    body: bytes
    content_type: str = "application/json"
    drop: bool = False
    truncate: bool = False
    delay: float = 0.0
    fault: str | None = None
    headers: list | None = None


@dataclass
class Request:
    method: str
    path: str
    headers: dict  # lower-case name -> value
    body: bytes
    json: object
    json_valid: bool
    query: str = ""


class ScenarioError(Exception):
    pass


def json_answer(status, obj, http_status=None):
    body = json.dumps(obj).encode()
    return Answer(http_status if http_status is not None else status, body)


def envelope(status, message, http_status=None):
    return json_answer(status, {"status": status, "message": message}, http_status)


def ok(**fields):
    return json_answer(200, {"status": 200, "message": "ok", **fields})


def load_scenario(path):
    # A few retries cover a test that rewrites the file in place just now.
    for attempt in range(SCENARIO_READ_TRIES):
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            break
        except (OSError, ValueError) as err:
            if attempt + 1 == SCENARIO_READ_TRIES:
                raise ScenarioError(f"cannot read scenario {path}: {err}") \
                    from err
            time.sleep(0.05)
    if not isinstance(data, dict):
        raise ScenarioError("scenario is not a JSON object")
    return data


def section(scenario, name, kind):
    value = scenario.get(name, kind())
    if not isinstance(value, kind):
        raise ScenarioError(f"scenario '{name}' must be a {kind.__name__}")
    return value


def connection_switches(scenario_path):
    """(keepAlive, closeAfterAnswer, dropAfterAnswers) of the scenario."""
    try:
        scenario = load_scenario(scenario_path)
    except ScenarioError:
        return True, False, None
    drop_after = scenario.get("dropAfterAnswers")
    if not isinstance(drop_after, int) or isinstance(drop_after, bool):
        drop_after = None
    return (scenario.get("keepAlive", True) is not False,
            scenario.get("closeAfterAnswer") is True, drop_after)
