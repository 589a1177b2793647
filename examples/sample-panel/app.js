App({
  onLaunch() {
    console.log('sample panel launched');
  },
});
