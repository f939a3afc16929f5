// Values the bundler fixes at build time (see build.mjs).
declare const __VM_SERVICE_BASE_URL__: string;
declare const __VM_BUILD_VERSION__: string;
declare const __VM_RELEASE_DOWNLOAD_URL__: string;
