import { beforeEach, describe, expect, it } from 'vitest';
import { renderSyncHealth } from './statusPanel';

const NOW = Date.parse('2026-03-01T12:00:00.000Z');

function elements() {
  document.body.innerHTML = `
    <div id="sync-health" class="sync-health"><strong id="sync-health-label">Not connected</strong>
      <span id="sync-health-detail"></span><span id="sync-health-count" hidden>0</span>
      <button id="sync-retry-button" disabled>Retry</button></div>
    <div id="processing-backlog" hidden></div>`;
  const get = (id: string) => document.getElementById(id);
  return {
    syncHealth: get('sync-health'),
    syncHealthLabel: get('sync-health-label'),
    syncHealthDetail: get('sync-health-detail'),
    syncHealthCount: get('sync-health-count'),
    syncRetryButton: get('sync-retry-button') as HTMLButtonElement,
    processingBacklog: get('processing-backlog'),
  };
}

function state(extra: Record<string, unknown> = {}) {
  return { cloudSession: { sessionToken: 's' }, latestServerClips: [], deletedClipIds: [], notes: [], ...extra };
}

describe('the health block and the processing strip', () => {
  let els: ReturnType<typeof elements>;
  beforeEach(() => {
    els = elements();
  });

  it('draws a conflict with its badge and the Review button', () => {
    renderSyncHealth({ state: state({ notes: [{ id: 'n', syncConflict: {} }], pendingNotePushIds: ['a', 'b', 'c'] }), els, now: NOW });
    expect(els.syncHealth!.className).toBe('sync-health conflict');
    expect([els.syncHealthLabel!.textContent, els.syncHealthCount!.hidden, els.syncHealthCount!.textContent]).toEqual([
      'Conflict needs review',
      false,
      '1',
    ]);
    expect([els.syncRetryButton.textContent, els.syncRetryButton.disabled]).toEqual(['Review', false]);
  });

  it('hides the badge at 0 and disables Retry while busy', () => {
    renderSyncHealth({ state: state({ syncActivity: 'checking' }), els, now: NOW });
    expect([els.syncHealthLabel!.textContent, els.syncHealthCount!.hidden, els.syncRetryButton.disabled]).toEqual([
      'Checking',
      true,
      true,
    ]);
  });

  it('shows 4 waiting and 1 needs review as chips in that order, marked as needing review', () => {
    const waiting = (id: string) => ({ clipId: id, transcriptionStatus: 'queued', uploadedAt: '2026-03-01T11:59:00.000Z' });
    const clips = [waiting('c1'), waiting('c2'), waiting('c3'), waiting('c4'), { clipId: 'c5', transcriptionStatus: 'failed' }];
    const notes = clips.map((clip, i) => ({ id: `n${i}`, remoteClipId: clip.clipId, source: 'phone', rawText: '' }));
    renderSyncHealth({ state: state({ latestServerClips: clips, notes }), els, now: NOW });
    const strip = els.processingBacklog!;
    expect(strip.hidden).toBe(false);
    expect(strip.classList.contains('needs-review')).toBe(true);
    expect([...strip.querySelectorAll('.processing-backlog-chip')].map((chip) => chip.textContent)).toEqual([
      '4 waiting',
      '1 needs review',
    ]);
    expect(strip.querySelector('.processing-backlog-title')!.textContent).toBe('Processing');
  });

  it('empties and hides the strip without a session', () => {
    els.processingBacklog!.hidden = false;
    els.processingBacklog!.textContent = 'old';
    renderSyncHealth({ state: state({ cloudSession: null }), els, now: NOW });
    expect([els.processingBacklog!.hidden, els.processingBacklog!.textContent]).toEqual([true, '']);
    expect(els.syncHealthLabel!.textContent).toBe('Not connected');
  });
});
