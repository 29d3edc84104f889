// The TUN unit's polkit rule, evaluated as polkitd would: who may start and stop which instance, and who is
// asked for an administrator's password.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";

const rulesFile = process.env.ORLA_POLKIT_RULE;
const Result = {
  YES: "yes",
  NO: "no",
  AUTH_ADMIN: "auth_admin",
  AUTH_ADMIN_KEEP: "auth_admin_keep",
  AUTH_SELF: "auth_self",
  NOT_HANDLED: null,
};

function loadRules() {
  const rules = [];
  vm.runInNewContext(readFileSync(rulesFile, "utf8"), { polkit: { Result, addRule: (f) => rules.push(f) } });
  return rules;
}

// What the rules answer: the first answer that is not "not handled" (polkitd's order), else null.
function decide({ id = "org.freedesktop.systemd1.manage-units", unit, verb, user = "alice", groups = [],
                  local = true, active = true }) {
  const details = { unit, verb };
  const action = { id, lookup: (key) => details[key] };
  const subject = { user, local, active, isInGroup: (g) => groups.includes(g) };
  for (const rule of loadRules()) {
    const answer = rule(action, subject);
    if (answer !== undefined && answer !== null) return answer;
  }
  return null;
}

const own = "orlawarden-tun@alice.service";

test("a member of netdev starts and stops their own instance without a password", () => {
  assert.equal(decide({ unit: own, verb: "start", groups: ["netdev"] }), Result.YES);
  assert.equal(decide({ unit: own, verb: "stop", groups: ["netdev"] }), Result.YES);
});

test("any other user is asked for an administrator's password to start it", () => {
  assert.equal(decide({ unit: own, verb: "start" }), Result.AUTH_ADMIN);
  assert.equal(decide({ unit: own, verb: "start", groups: ["users", "netdevs"] }), Result.AUTH_ADMIN);
  // A netdev member outside an active local session is asked too.
  assert.equal(decide({ unit: own, verb: "start", groups: ["netdev"], local: false }), Result.AUTH_ADMIN);
  assert.equal(decide({ unit: own, verb: "start", groups: ["netdev"], active: false }), Result.AUTH_ADMIN);
});

test("stopping one's own instance in the active session needs no password", () => {
  assert.equal(decide({ unit: own, verb: "stop" }), Result.YES);
  assert.equal(decide({ unit: own, verb: "stop", active: false }), null);
});

test("another user's instance, other verbs, other units and other actions are left to the defaults", () => {
  for (const verb of ["start", "stop"]) {
    assert.equal(decide({ unit: "orlawarden-tun@bob.service", verb, groups: ["netdev"] }), null);
    assert.equal(decide({ unit: "orlawarden-tun@alice.service.d", verb, groups: ["netdev"] }), null);
    assert.equal(decide({ unit: "ssh.service", verb, groups: ["netdev"] }), null);
  }
  for (const verb of ["restart", "reload", "enable", undefined]) {
    assert.equal(decide({ unit: own, verb, groups: ["netdev"] }), null);
  }
  assert.equal(decide({ id: "org.freedesktop.systemd1.manage-unit-files", unit: own, verb: "start",
                        groups: ["netdev"] }), null);
});
