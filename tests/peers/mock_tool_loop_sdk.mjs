// A tool loop against `cvg serve --mock` through the official OpenAI SDK:
// the mock calls the first declared tool with arguments filled from its
// schema, and answers the tool's result with a short text. Chat completions
// (by hand and with the SDK's own runTools loop) and Responses, blocking and
// streamed.
import OpenAI from "openai";
import assert from "node:assert/strict";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "test-key", maxRetries: 0 });
const weather = {
  type: "object",
  properties: {
    city: { type: "string" },
    unit: { type: "string", enum: ["celsius", "fahrenheit"] },
    days: { type: "integer" },
  },
  required: ["city", "unit"],
};
const expectedArgs = { city: "example", unit: "celsius" };

// Chat completions, by hand: call → tool output → text.
const chatTools = [
  { type: "function", function: { name: "get_weather", parameters: weather } },
  { type: "function", function: { name: "get_time", parameters: { type: "object" } } },
];
const messages = [{ role: "user", content: "What is the weather in Huế?" }];
const first = await client.chat.completions.create({ model: "agent_default", messages, tools: chatTools });
assert.equal(first.choices[0].finish_reason, "tool_calls");
const [call] = first.choices[0].message.tool_calls;
assert.equal(call.function.name, "get_weather");
assert.deepEqual(JSON.parse(call.function.arguments), expectedArgs);
messages.push(first.choices[0].message, { role: "tool", tool_call_id: call.id, content: "sunny, 31°C" });
const second = await client.chat.completions.create({ model: "agent_default", messages, tools: chatTools });
assert.equal(second.choices[0].finish_reason, "stop");
assert.equal(second.choices[0].message.content, "[mock:agent_default] the tool answered: sunny, 31°C");

// The SDK's own tool loop runs the function and ends on the text.
const ran = [];
const runner = client.chat.completions.runTools({
  model: "agent_default",
  messages: [{ role: "user", content: "weather please" }],
  tools: [
    {
      type: "function",
      function: {
        name: "get_weather",
        parameters: weather,
        function: (args) => {
          ran.push(args);
          return "rainy";
        },
        parse: JSON.parse,
      },
    },
  ],
});
assert.equal(await runner.finalContent(), "[mock:agent_default] the tool answered: rainy");
assert.deepEqual(ran, [expectedArgs]);

// Responses: a function_call, then its output continues the same thread.
const tools = [{ type: "function", name: "get_weather", parameters: weather }];
const asked = await client.responses.create({ model: "agent_default", input: "weather in Hà Nội?", tools });
const fc = asked.output.find((i) => i.type === "function_call");
assert.ok(fc, JSON.stringify(asked.output));
assert.equal(fc.name, "get_weather");
assert.deepEqual(JSON.parse(fc.arguments), expectedArgs);
const answered = await client.responses.create({
  model: "agent_default",
  previous_response_id: asked.id,
  input: [{ type: "function_call_output", call_id: fc.call_id, output: "cloudy" }],
  tools,
});
assert.equal(answered.output_text, "[mock:cont] the tool answered: cloudy");

// Streamed: the call arrives as a function_call item, the answer as text.
const stream = client.responses.stream({ model: "agent_default", input: "and in Đà Nẵng?", tools });
const streamed = await stream.finalResponse();
const sfc = streamed.output.find((i) => i.type === "function_call");
assert.ok(sfc, JSON.stringify(streamed.output));
assert.deepEqual(JSON.parse(sfc.arguments), expectedArgs);
const after = client.responses.stream({
  model: "agent_default",
  previous_response_id: streamed.id,
  input: [{ type: "function_call_output", call_id: sfc.call_id, output: "windy" }],
  tools,
});
let text = "";
for await (const event of after) if (event.type === "response.output_text.delta") text += event.delta;
assert.equal(text, "[mock:cont] the tool answered: windy");

console.log("OK");
