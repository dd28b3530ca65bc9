// Drives the Files endpoints of a gateway on the mock upstream with the
// official OpenAI SDK: upload, list, retrieve, download, use in chat, delete.
import OpenAI, { toFile } from "openai";
import { File } from "node:buffer";

// Node 18 has File only in node:buffer; the SDK's uploads look for the global.
if (typeof globalThis.File === "undefined") globalThis.File = File;
import assert from "node:assert/strict";

const client = new OpenAI({ baseURL: process.argv[2], apiKey: "test-key", maxRetries: 0 });

const text = "hello from the sdk\nsecond line\n";
const notes = await client.files.create({
  file: await toFile(Buffer.from(text), "notes.txt"),
  purpose: "assistants",
});
assert.match(notes.id, /^file-[0-9a-f]{24}$/);
assert.equal(notes.object, "file");
assert.equal(notes.bytes, Buffer.byteLength(text));
assert.equal(notes.filename, "notes.txt");
assert.equal(notes.purpose, "assistants");
assert.equal(notes.status, "processed");

const viet = await client.files.create({
  file: await toFile(Buffer.from([0x00, 0x01, 0xff]), "tiếng việt.bin"),
  purpose: "batch",
});
assert.equal(viet.filename, "tiếng việt.bin");
assert.equal(viet.bytes, 3);

const all = [];
for await (const f of client.files.list()) all.push(f.id);
assert.equal(all.length, 2);
assert.ok(all.includes(notes.id) && all.includes(viet.id));
const batch = [];
for await (const f of client.files.list({ purpose: "batch" })) batch.push(f.id);
assert.deepEqual(batch, [viet.id]);

const again = await client.files.retrieve(notes.id);
assert.deepEqual(again, notes);

const download = await client.files.content(notes.id);
assert.equal(download.headers.get("content-type"), "application/octet-stream");
assert.equal(download.headers.get("content-disposition"), 'attachment; filename="notes.txt"');
assert.equal(await download.text(), text);

const binary = await client.files.content(viet.id);
assert.equal(
  binary.headers.get("content-disposition"),
  "attachment; filename=\"ti_ng vi_t.bin\"; filename*=UTF-8''ti%E1%BA%BFng%20vi%E1%BB%87t.bin",
);
assert.deepEqual([...new Uint8Array(await binary.arrayBuffer())], [0x00, 0x01, 0xff]);

const chat = await client.chat.completions.create({
  model: "agent_default",
  messages: [
    {
      role: "user",
      content: [
        { type: "text", text: "Read:" },
        { type: "file", file: { file_id: notes.id } },
        { type: "file", file: { file_id: viet.id } },
      ],
    },
  ],
});
assert.equal(
  chat.choices[0].message.content,
  `[mock:agent_default] Read:\n[file notes.txt]\n${text}\n[/file notes.txt]\n` +
    "[file tiếng việt.bin: 3 bytes, binary — content not inlined]",
);

const deleted = await client.files.delete(notes.id);
assert.deepEqual(deleted, { id: notes.id, object: "file", deleted: true });
for (const call of [() => client.files.retrieve(notes.id), () => client.files.delete(notes.id)]) {
  try {
    await call();
    assert.fail("a deleted file must be gone");
  } catch (err) {
    assert.ok(err instanceof OpenAI.NotFoundError, String(err));
    assert.equal(err.status, 404);
    assert.equal(err.code, "not_found");
    assert.equal(err.message, `404 No such file: ${notes.id}.`);
  }
}
console.log("OK");
