// Drives the official Gemini JavaScript SDK against the fake server and prints,
// one JSON line per case, what the SDK made of each answer. The QtTest program
// that starts the fake decides whether that is what the real service would give.
//
//   node check.mjs <base-url> <wav-file>
//
// The fake must be scripted with, in this order: a text answer, a blocked
// prompt, a 503 error, a MAX_TOKENS candidate without content.
import { readFileSync } from 'node:fs';
import { GoogleGenAI } from '@google/genai';

const [baseUrl, wavPath] = process.argv.slice(2);
if (!baseUrl || !wavPath) {
  console.error('usage: node check.mjs <base-url> <wav-file>');
  process.exit(2);
}

const ai = new GoogleGenAI({
  apiKey: 'sdk-check-key',
  // One attempt: a retried 503 would consume the answers scripted after it.
  httpOptions: { baseUrl, retryOptions: { attempts: 1 } },
});

const request = {
  model: 'gemini-2.5-flash',
  contents: [{
    role: 'user',
    parts: [
      { text: 'Transcribe this audio.' },
      { inlineData: { mimeType: 'audio/wav', data: readFileSync(wavPath).toString('base64') } },
    ],
  }],
  config: {
    responseMimeType: 'text/plain',
    temperature: 0.1,
    topP: 0.8,
    topK: 32,
    maxOutputTokens: 512,
    thinkingConfig: { thinkingBudget: 0 },
    safetySettings: [
      'HARM_CATEGORY_HARASSMENT', 'HARM_CATEGORY_HATE_SPEECH',
      'HARM_CATEGORY_SEXUALLY_EXPLICIT', 'HARM_CATEGORY_DANGEROUS_CONTENT',
    ].map((category) => ({ category, threshold: 'BLOCK_LOW_AND_ABOVE' })),
  },
};

function report(name, fields) {
  console.log(JSON.stringify({ case: name, ...fields }));
}

async function run(name, read) {
  try {
    const response = await ai.models.generateContent(request);
    report(name, read(response));
  } catch (error) {
    report(name, { error: true, status: error.status ?? null, message: String(error.message ?? error) });
  }
}

await run('text', (r) => ({ text: r.text ?? null, finishReason: r.candidates?.[0]?.finishReason ?? null }));
await run('blocked', (r) => ({
  blockReason: r.promptFeedback?.blockReason ?? null,
  candidates: r.candidates?.length ?? 0,
  text: r.text ?? null,
}));
await run('error', (r) => ({ text: r.text ?? null }));
await run('no_content', (r) => ({
  candidates: r.candidates?.length ?? 0,
  finishReason: r.candidates?.[0]?.finishReason ?? null,
  text: r.text ?? null,
}));
console.log('sdk-check: done');
