import { chromium, type Browser } from 'playwright-core';

// Debian's Chromium, headless, with everything that would reach outside this
// machine switched off (the network here refuses it, many times a second).
// Playwright gives every launch a fresh profile folder of its own.
export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.VM_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
