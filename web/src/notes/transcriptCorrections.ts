// Dictation hears "mike" where rehearsal notes mean a microphone.
const CORRECTIONS: ReadonlyArray<readonly [RegExp, string]> = [
  [/\bmike['\u2019]s\b/gi, 'mics'],
  [/\bmikes\b/gi, 'mics'],
  [/\bmike\b/gi, 'mic'],
];

function matchCase(heard: string, written: string): string {
  if (heard === heard.toUpperCase() && heard !== heard.toLowerCase()) return written.toUpperCase();
  const first = heard.charAt(0);
  if (first !== first.toLowerCase()) return written.charAt(0).toUpperCase() + written.slice(1);
  return written;
}

export function correctDictationText(text: unknown): string {
  let result = String(text ?? '');
  if (!/mike/i.test(result)) return result;
  for (const [pattern, written] of CORRECTIONS) {
    result = result.replace(pattern, (heard) => matchCase(heard, written));
  }
  return result;
}
