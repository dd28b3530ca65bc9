// The one tool the Responses peers declare, and reading its calls back: an
// input that asks for the call makes the stand-in platform's agents echo it,
// which the gateway turns into a function call.
import assert from "node:assert/strict";

export const tools = [
  {
    type: "function",
    name: "get_weather",
    parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  },
];

// The text that makes an echoing agent answer with a get_weather call.
export const ask = (city) => `{"name": "get_weather", "arguments": {"city": "${city}"}}`;

// The response's function call item (fails when there is none).
export const callOf = (r) => {
  const call = r.output.find((i) => i.type === "function_call");
  assert.ok(call, JSON.stringify(r.output));
  return call;
};

// The ids of the response's output items, in order.
export const ids = (r) => r.output.map((i) => i.id);
