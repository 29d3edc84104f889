import { describe, expect, it } from "vitest";
import {
  errorCode,
  errorMessage,
  errorStatus,
  errorText,
  evictedDeviceLimit,
  isAuthFailure,
  isUnreachableError,
} from "./errors";

const refused = (status: number | null, code: string | null, device_limit: number | null = null) => ({
  message: "m",
  code,
  status,
  device_limit,
});

describe("error readers", () => {
  it.each([
    ["a text", "boom", "boom"],
    ["a record", { message: "m" }, "m"],
    ["an Error", new Error("e"), "e"],
    ["a record without a text message", { message: 5 }, "[object Object]"],
    ["none", null, ""],
    ["a number", 42, "42"],
  ])("errorMessage of %s", (_, e, expected) => {
    expect(errorMessage(e)).toBe(expected);
  });

  it.each([
    [refused(401, "token_expired"), "token_expired", 401],
    [refused(401, ""), null, 401],
    [refused(null, null), null, null],
    [{ status: "401", code: 3 }, null, null],
    ["text", null, null],
  ])("errorCode and errorStatus of %j", (e, code, status) => {
    expect(errorCode(e)).toBe(code);
    expect(errorStatus(e)).toBe(status);
  });

  it.each([
    [refused(401, "token_revoked"), true],
    [refused(403, "x"), true],
    [refused(401, null), false],
    [refused(403, ""), false],
    [refused(500, "x"), false],
    ["无法连接登录服务器 (orlawarden.com)", false],
  ])("isAuthFailure of %j is %j", (e, expected) => {
    expect(isAuthFailure(e)).toBe(expected);
  });

  it.each([
    [refused(401, "DEVICE_EVICTED", 3), 3],
    [refused(401, "device_evicted", 0), 0],
    [refused(401, "device_evicted", null), 0],
    [refused(403, "device_evicted", 3), null],
    [refused(401, "token_expired", 3), null],
  ])("evictedDeviceLimit of %j is %j", (e, expected) => {
    expect(evictedDeviceLimit(e)).toBe(expected);
  });

  it("isUnreachableError looks for the back end's unreachable text", () => {
    expect(isUnreachableError({ message: "无法连接登录服务器，请检查网络" })).toBe(true);
    expect(isUnreachableError("登录已过期")).toBe(false);
  });
});

describe("errorText", () => {
  it.each([
    ["Error:   word ", "word"],
    ["error: Boom", "Boom"],
    ["ERROR:x", "x"],
    ["  kept  ", "kept"],
    ["no Error: here", "no Error: here"],
    [new Error("Error: inner"), "inner"],
    [{ message: "拉取订阅失败" }, "拉取订阅失败"],
    ["", "操作失败，请稍后重试"],
    ["Error:", "操作失败，请稍后重试"],
    [null, "操作失败，请稍后重试"],
  ])("of %j is %j", (e, expected) => {
    expect(errorText(e)).toBe(expected);
  });
});
