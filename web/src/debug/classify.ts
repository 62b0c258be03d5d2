export type LineClass = 'heading' | 'error' | 'measurement' | 'info';

// A number with optional decimals and a time unit at the end of the line ("took 12.5ms"),
// or a colon, a space and a digit anywhere ("files: 3125").
const kEndsWithDuration = /\d+(?:\.\d+)?(?:ms|s|µs|μs) *$/u;
const kLabelledNumber = /: \d/u;

export function classify_line(line: string): LineClass {
  if (line.includes('===') || line.includes('---')) return 'heading';
  if (line.includes('FAILED')) return 'error';
  if (kEndsWithDuration.test(line) || kLabelledNumber.test(line)) return 'measurement';
  return 'info';
}
