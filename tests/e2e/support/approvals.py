"""The authorization service's side of an approved operation, for tests that route its endpoint
on their loopback site: it approves exactly the message it was asked about, an id together with
that message's digest."""

import hashlib
import json
import secrets

from loopback import LoopbackServer, Response

ENDPOINT = "/api/desktop/authorized-operation"


def digest(message):
    """The service's own digest of an approved message: its canonical compact text without the
    delivery members (these messages hold only texts, numbers of one form, booleans and nulls,
    which Python writes the same way)."""
    approved = {key: value for key, value in message.items() if key not in ("authorizationId", "operationChannel")}
    text = json.dumps(approved, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class DigestApprovals:
    """Route it at ENDPOINT; approve(message) answers an id the service will approve for it."""

    def __init__(self):
        self.approved = {}  # authorization id -> the digest the service approved

    def approve(self, message):
        authorization_id = secrets.token_hex(32)
        self.approved[authorization_id] = digest(message)
        return authorization_id

    def __call__(self, request):
        body = request.json()
        approved = self.approved.get(body.get("id")) == body.get("digest")
        return Response(json.dumps({"approved": approved}), "application/json")


def approved_site(page):
    """A loopback site that serves `page` at "/" and plays the service's authorization endpoint
    with fresh digest approvals: answers (site, approvals). The caller stops the site."""
    approvals = DigestApprovals()
    site = LoopbackServer().start()
    site.route("/", page)
    site.route(ENDPOINT, approvals)
    return site, approvals
