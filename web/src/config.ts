// The default department catalog, the colour vocabulary and the release settings.
// The catalog itself is a shared fixture so the local team service seeds new teams
// from exactly the same words and colours.
import defaultCatalog from '../../fixtures/default-tag-catalog.json';

export interface TagRecord {
  id: string;
  name: string;
  aliases: string[];
  color: string;
  assignedTeamMembers: string[];
  assignedTeamMember: string;
  prefixOnly?: boolean;
  updatedAt?: string;
  syncedAt?: string;
  version?: number | null;
  deletedAt?: string | null;
  unknown?: boolean;
  [extra: string]: unknown;
}

export const defaultTags: readonly TagRecord[] = defaultCatalog.tags.map((tag) => ({
  id: tag.id,
  name: tag.name,
  aliases: [...tag.aliases],
  color: tag.color,
  assignedTeamMembers: [],
  assignedTeamMember: '',
  prefixOnly: tag.prefixOnly,
}));

export const deprecatedTagIds: readonly string[] = [...defaultCatalog.deprecatedTagIds];

export const colorMap: Readonly<Record<string, string>> = {
  gold: '#d89b21',
  rose: '#cf5d63',
  blue: '#4d83b8',
  green: '#4d9868',
  teal: '#3f8f88',
  violet: '#7d6bae',
  graphite: '#495057',
  crimson: '#d71920',
  tangerine: '#ff7a00',
  lime: '#9dcc00',
  aqua: '#00bcd4',
  royal: '#1d4ed8',
  magenta: '#d6008f',
  black: '#111827',
  red: '#b44b4f',
  orange: '#c7752d',
  cyan: '#3795a3',
  indigo: '#5d70b8',
  plum: '#9a5a8f',
  olive: '#7d8f3f',
};

// The swatches the tag editor offers; the remaining names of colorMap stay valid
// for tags that other builds created with them.
export const colorPalette: readonly string[] = [
  'gold',
  'rose',
  'blue',
  'green',
  'teal',
  'violet',
  'graphite',
  'crimson',
  'tangerine',
  'lime',
  'aqua',
  'royal',
  'magenta',
  'orange',
  'black',
];

const LATEST_DOWNLOAD_PATH = '/releases/desktop/linux/x86_64/latest/download';

// The bundler fixes these at build time; under the unit-test runner they are absent.
const buildServiceBaseUrl =
  typeof __VM_SERVICE_BASE_URL__ === 'string' ? __VM_SERVICE_BASE_URL__ : 'http://127.0.0.1:8787';
const buildReleaseDownloadUrl =
  typeof __VM_RELEASE_DOWNLOAD_URL__ === 'string' ? __VM_RELEASE_DOWNLOAD_URL__ : '';

const apiBaseUrl = buildServiceBaseUrl.replace(/\/+$/, '');

export const desktopReleaseConfig = Object.freeze({
  apiBaseUrl,
  arch: 'x86_64',
  channel: 'stable',
  latestDownloadUrl: buildReleaseDownloadUrl || `${apiBaseUrl}${LATEST_DOWNLOAD_PATH}`,
});

export const showTeamUsagePanel = false;

export function defaultTagCatalogCopy(): TagRecord[] {
  return defaultTags.map((tag) => ({
    ...tag,
    aliases: [...tag.aliases],
    assignedTeamMembers: [...tag.assignedTeamMembers],
  }));
}
