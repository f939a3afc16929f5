import { describe, expect, it } from 'vitest';
import { isAllowedServiceBaseUrl, runtimeServiceBaseUrl } from './cloudConfig';

describe('isAllowedServiceBaseUrl', () => {
  it.each([
    ['https://vellumark.example', true],
    ['https://10.0.0.5:8443', true],
    ['http://127.0.0.1:8787', true],
    ['http://localhost:8787', true],
    ['http://[::1]:8787', true],
    ['http://10.0.0.5:8787', false],
    ['http://vellumark.example', false],
    ['http://127.0.0.1.example.com', false],
    ['ftp://127.0.0.1', false],
    ['not a url', false],
    ['', false],
  ])('%j → %s', (url, allowed) => {
    expect(isAllowedServiceBaseUrl(url)).toBe(allowed);
  });
});

describe('runtimeServiceBaseUrl', () => {
  it.each([
    [undefined, ''],
    [8787, ''],
    ['http://127.0.0.1:41234/', 'http://127.0.0.1:41234'],
    ['https://localhost:9443/api', 'https://localhost:9443/api'],
    ['https://vellumark.example', ''],
    ['http://10.0.0.5:8787', ''],
    ['http://user:pw@127.0.0.1:8787', ''],
    ['http://127.0.0.1:8787?x=1', ''],
  ])('%j → %j', (given, taken) => {
    expect(runtimeServiceBaseUrl({ __vellumarkServiceBaseUrl: given })).toBe(taken);
  });
});
